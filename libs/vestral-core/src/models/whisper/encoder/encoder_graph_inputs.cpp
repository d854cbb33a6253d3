/*
 * Resolves each encoder weight to a tensor the graph can use: a resident one if the name is found
 * there, otherwise a new graph input with its host values queued for upload. The work has two
 * phases. EncoderGraphInputs runs while the graph is being built and fills the queue;
 * upload_pending_encoder_inputs sends the queue later, when the inputs have storage. Failures are
 * kept in the shared builder, and later calls then return inert tensors, so a caller can go on
 * building and check once.
 */
#include "models/whisper/encoder/encoder_graph_inputs.h"

#include <fmt/format.h>

#include "common/checked_math.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "models/whisper/encoder/linear_weight_f16.h"
#include "nn/labelled.h"

namespace vestral::models::whisper {

using namespace ggml_runtime;
using EK = WhisperExecutorError::Kind;

ggml_tensor* lookup_resident_encoder_tensor(const ResidentEncoderWeights* resident, const std::string& name) {
    if (resident == nullptr) return nullptr;
    auto it = resident->tensors.find(name);
    return it == resident->tensors.end() ? nullptr : it->second;
}

// The index holds pointers into `weights`, and `build` and `resident` are kept by reference and
// pointer, so all three must outlive this object.
EncoderGraphInputs::EncoderGraphInputs(EncoderBuild& build, const MaterializedWhisperEncoder& weights,
                                       const ResidentEncoderWeights* resident)
    : build_(build), index_(index_materialized_encoder_weights(weights)), resident_(resident) {}

ggml_tensor* EncoderGraphInputs::queue(ggml_tensor* tensor, const char* label, EncoderUploadPayload payload) {
    // The tensor argument was created before this call, so a creation that failed already shows as
    // a builder that is not ok, and its inert tensor stays out of the queue.
    if (build_.builder.ok()) uploads_.push_back({tensor, label, std::move(payload)});
    return tensor;
}

ggml_tensor* EncoderGraphInputs::refuse(std::string message) {
    return build_.refuse(WhisperExecutorError::of(EK::EncoderExecution, std::move(message)));
}

const MaterializedWhisperTensor* EncoderGraphInputs::lookup(const std::string& name) {
    if (!build_.builder.ok()) return nullptr;
    auto found = lookup_materialized_encoder_tensor(index_, name);
    if (!found) refuse(std::move(found.error()));
    return found.value_or(nullptr);
}

ggml_tensor* EncoderGraphInputs::vector(const std::string& name, std::uint64_t width, const EncoderInputLabels& labels) {
    // A resident tensor is returned as it stands, before the width is looked at and even when the
    // build has failed.
    if (ggml_tensor* kept = lookup_resident_encoder_tensor(resident_, name)) return kept;
    const MaterializedWhisperTensor* tensor = lookup(name);
    if (tensor == nullptr) return build_.builder.take(nullptr);  // the failed build's inert tensor
    return vector(*tensor, width, labels);
}

ggml_tensor* EncoderGraphInputs::vector(const MaterializedWhisperTensor& tensor, std::uint64_t width, const EncoderInputLabels& labels) {
    if (ggml_tensor* kept = lookup_resident_encoder_tensor(resident_, tensor.name)) return kept;
    GraphBuilder& b = build_.builder;
    if (!b.ok()) return b.take(nullptr);
    auto values = read_tensor_tail_f32(tensor, width);
    if (!values) return refuse(std::move(values.error()));
    return queue(nn::declare_input(b, GGML_TYPE_F32, {width}, labels.tensor, labels.create, labels.mark), labels.tensor, std::move(*values));
}

ggml_tensor* EncoderGraphInputs::linear_weight(const LinearProjectionBinding& binding) {
    if (ggml_tensor* kept = lookup_resident_encoder_tensor(resident_, binding.name)) return kept;
    GraphBuilder& b = build_.builder;
    const MaterializedWhisperTensor* tensor = lookup(binding.name);
    if (tensor == nullptr) return b.take(nullptr);
    // Null here means the values are float or half numbers, which go up as f16; quantized blocks
    // skip that step and go up unchanged.
    const auto* q = std::get_if<QuantizedTensorBytes>(&tensor->values);
    if (q == nullptr) {
        auto values = encoder_linear_weight_f16(*tensor, binding);
        if (!values) return refuse(std::move(values.error()));
        ggml_tensor* w = nn::declare_input(b, GGML_TYPE_F16, {binding.input_dim, binding.output_dim}, "encoder_linear_weight",
                                           "ggml_new_tensor_2d(linear_weight)", "ggml_set_input(linear_weight)");
        return queue(w, "encoder_linear_weight", std::move(*values));
    }
    // Quantized blocks run along the first dimension. Turning rows of output_dim values into rows
    // of input_dim values would mean decoding them, so this layout is refused rather than
    // converted.
    if (binding.transposed) return refuse(fmt::format("quantized linear projection '{}' requires input-output layout", binding.name));
    ggml_tensor* w = b.step("ggml_new_tensor_2d(linear_weight_quant)", [&](RunnerGraph& g) {
        return checked_new_weight_tensor_2d(g, binding.input_dim, binding.output_dim, static_cast<ggml_type>(q->ggml_type), "encoder_linear_weight");
    });
    b.set_input({w}, "ggml_set_input(linear_weight_quant)");
    return queue(w, "encoder_linear_weight_quant", std::vector<std::uint8_t>(q->bytes.begin(), q->bytes.end()));
}

EncoderUploadTotals upload_pending_encoder_inputs(GraphBuilder& b, std::span<const PendingEncoderUpload> uploads) {
    EncoderUploadTotals totals;
    RunnerGraph& graph = b.graph();
    for (const PendingEncoderUpload& u : uploads) {
        UploadResult ok;
        std::uint64_t size = 0;
        // Sizes count bytes, not values: 384 floats add 1536, 384 halves add 768, and raw blocks
        // add their own length.
        if (const auto* f = std::get_if<std::vector<float>>(&u.payload)) {
            ok = upload_f32_input(graph, u.tensor, *f, u.label), size = f->size() * 4;
        } else if (const auto* s = std::get_if<std::span<const float>>(&u.payload)) {
            ok = upload_f32_input(graph, u.tensor, *s, u.label), size = s->size() * 4;
        } else if (const auto* h = std::get_if<std::vector<std::uint16_t>>(&u.payload)) {
            ok = upload_f16_input(graph, u.tensor, *h, u.label), size = h->size() * 2;
        } else {
            const auto& raw = std::get<std::vector<std::uint8_t>>(u.payload);
            ok = upload_input_bytes(graph, u.tensor, raw, u.label), size = raw.size();
        }
        // The totals cover only the uploads that succeeded. The return value does not show a
        // failure, so the caller has to ask the builder.
        if (!ok) {
            b.fail({u.label, std::move(ok.error())});
            break;
        }
        totals.count = saturating_add(totals.count, 1);
        totals.bytes = saturating_add(totals.bytes, size);
    }
    return totals;
}

}  // namespace vestral::models::whisper
