#pragma once
// The MOSS audio side on one graph runner: the Whisper-style encoder over one 30 s window of log-mel
// frames (two kernel-3 convolutions with GELU, the positional table, pre-norm blocks, a final
// norm) bound from the pack's loaded weights, and the adaptor that merges `merge_size` frames into
// one decoder-width row (linear, SiLU, linear, layer norm): on the host when the runner is on the
// CPU, in the window's graph off it. Used by one thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/moss_td/import/runtime_contract.h"
#include "nn/transformer.h"
#include "packs/runtime_source.h"

namespace vestral::models::moss_td {

inline constexpr std::uint64_t kMossTdMelFrames = 3000;
inline constexpr float kMossTdEncoderNormEps = 1e-5f;
inline constexpr float kMossTdAdaptorNormEps = 1e-6f;

struct MossTdEncoderError {
    // MelFrontend and Rows are the request's own failures; the others are the encoder's.
    enum class Kind : std::uint8_t { TensorRead, Graph, Execution, MelLength, MelFrontend, Adaptor, Rows };
    Kind kind;
    std::string label;  // Graph only
    std::string message;
    std::string to_string() const;
    // As the request reports it: an encoder failure inside "moss-transcribe-diarize encoder failed: ".
    std::string request_text() const;
};

// The adaptor as host f32 matrices, rows by output, and the encoder frames it merges.
struct MossTdAdaptorWeights {
    std::vector<float> linear1, bias1, linear2, bias2, norm_w, norm_b;
    std::uint64_t input_dim = 0, width = 0;
    std::uint64_t frame_width = 0, merge_size = 0;
    std::uint64_t threads = 1;  // the runner's CPU thread count: at most as many share a call
};

// The same six tensors as the runner loaded them, for the adaptor's graph form off the CPU.
struct MossTdAdaptorGraphWeights {
    ggml_tensor *linear1 = nullptr, *bias1 = nullptr, *linear2 = nullptr, *bias2 = nullptr, *norm_w = nullptr, *norm_b = nullptr;
};

struct MossTdEncoderRuntime {
    MossTdPackMetadata metadata;
    // Declared before the runner, so the runner goes first on teardown.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *positions = nullptr;
    ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
    std::vector<nn::TransformerBlockWeights> layers;
    MossTdAdaptorWeights adaptor;  // on the CPU
    std::optional<MossTdAdaptorGraphWeights> adaptor_graph;  // off it
};

std::expected<std::unique_ptr<MossTdEncoderRuntime>, MossTdEncoderError> build_moss_td_encoder_runtime(const MossTdPackMetadata& metadata,
                                                                                                   const ggml_runtime::RuntimeSource& source,
                                                                                                   const ggml_runtime::GraphRunnerOptions& options);

// One window's mel [n_mels rows of 3000 frames] through the encoder to its graph's output over the
// first `kept_frames` frames: on the CPU those frames (d_model values each) for the host adaptor,
// off it the adaptor's rows, built into the same graph. With `states`, also the frames entering the
// first block and each block's output, in order.
std::expected<std::vector<float>, MossTdEncoderError> run_moss_td_encoder_window(MossTdEncoderRuntime& runtime, std::span<const float> mel,
                                                                                std::uint64_t kept_frames,
                                                                                std::vector<std::vector<float>>* states = nullptr);

// Encoder frames, merge_size at a time (input_dim values), to rows of the decoder width on the host.
// Frames that are not whole groups, or non-finite values in or out, are refused. The results do not
// depend on the thread count.
std::expected<std::vector<float>, MossTdEncoderError> run_moss_td_adaptor(const MossTdAdaptorWeights& adaptor, std::span<const float> frames);

}  // namespace vestral::models::moss_td
