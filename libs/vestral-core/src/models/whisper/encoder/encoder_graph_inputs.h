#pragma once
// Where the encoder graph finds each weight: the session's resident tensor of that name, else a new
// input of this graph filled from the materialised encoder once the graph is placed. The hidden
// input travels the same way, so the upload count covers every byte a run sends.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "models/whisper/encoder/encoder_graph.h"
#include "models/whisper/runtime/graph_op_errors.h"

namespace vestral::models::whisper {

using EncoderBuild = StageGraphBuild<WhisperExecutorError, whisper_op_failure_error>;

// The tensor the resident weights hold under that name; none without resident weights.
ggml_tensor* lookup_resident_encoder_tensor(const ResidentEncoderWeights* resident, const std::string& name);

using EncoderUploadPayload =
    std::variant<std::vector<float>, std::span<const float>, std::vector<std::uint16_t>, std::vector<std::uint8_t>>;
struct PendingEncoderUpload {
    ggml_tensor* tensor;
    const char* label;
    EncoderUploadPayload payload;
};

// The new tensor's name (also its upload's label), its creation and input-mark failure labels.
struct EncoderInputLabels {
    const char* tensor;
    const char* create;
    const char* mark;
};

class EncoderGraphInputs {
public:
    EncoderGraphInputs(EncoderBuild& build, const MaterializedWhisperEncoder& weights, const ResidentEncoderWeights* resident);

    // `tensor` uploaded with `payload` once placed; nothing is queued on a failed build.
    ggml_tensor* queue(ggml_tensor* tensor, const char* label, EncoderUploadPayload payload);
    // The last `width` values of the named tensor, or of `tensor`, as an f32 vector [width].
    ggml_tensor* vector(const std::string& name, std::uint64_t width, const EncoderInputLabels& labels);
    ggml_tensor* vector(const MaterializedWhisperTensor& tensor, std::uint64_t width, const EncoderInputLabels& labels);
    // The binding's weight [input_dim, output_dim]: f16, or its quantized blocks as stored.
    ggml_tensor* linear_weight(const LinearProjectionBinding& binding);

    // A refusal of the encoder's own: the build goes on inert.
    ggml_tensor* refuse(std::string message);

    const std::vector<PendingEncoderUpload>& pending() const { return uploads_; }

private:
    // The named tensor; none once the build has failed.
    const MaterializedWhisperTensor* lookup(const std::string& name);

    EncoderBuild& build_;
    const MaterializedEncoderIndex index_;
    const ResidentEncoderWeights* resident_;
    std::vector<PendingEncoderUpload> uploads_;
};

struct EncoderUploadTotals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};
// The uploads in order until one fails; the failure is kept by the builder under the upload's label.
EncoderUploadTotals upload_pending_encoder_inputs(ggml_runtime::GraphBuilder& b, std::span<const PendingEncoderUpload> uploads);

}  // namespace vestral::models::whisper
