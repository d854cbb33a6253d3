#pragma once
// The MiMo audio tokenizer on one graph runner: a two-convolution GELU stem, rotary pre-norm
// layers over the whole utterance with a skip sum from one intermediate layer, a final norm and a
// kernel-2 down-sampling convolution with its norm; hidden rows, or codes when it holds codebooks.
// Matrices bound in place from the pack's loaded weights; kernels (f16), norms and biases (f32)
// copied into a static arena. Built and used on one owner thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/mimo_asr/encoder/rvq.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "packs/runtime_source.h"
#include "registry/model_errors.h"

namespace vestral::models::mimo_asr {

using MimoAudiotokError = registry::MimoAudioTokenizerError;

struct MimoAudiotokLayer {
    ggml_tensor *attn_norm_w, *attn_norm_b, *q_w, *q_b, *k_w, *v_w, *v_b, *out_w, *out_b;
    ggml_tensor *ffn_norm_w, *ffn_norm_b, *up_w, *up_b, *down_w, *down_b;
};

struct MimoAudiotokRuntime {
    MimoAudioTokenizerConfig config;
    // Declared before the runner, so the runner goes first on teardown.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *norm_w = nullptr, *norm_b = nullptr;
    ggml_tensor *ds_w = nullptr, *ds_b = nullptr, *ds_norm_w = nullptr, *ds_norm_b = nullptr;
    std::vector<MimoAudiotokLayer> layers;
    std::optional<MimoHostRvqTables> codebooks;  // the device-resident variant quantises itself
};

// Mel-major: bin m at frame t is values[m * frames + t].
struct MimoMelFeatures {
    std::span<const float> values;
    std::uint64_t n_mels = 0, frames = 0;
};

struct MimoHiddenRows {
    std::vector<float> values;  // frame-major
    std::uint64_t frames = 0, d_model = 0;
};
using MimoAudiotokOutput = std::variant<MimoHiddenRows, MimoRvqCodes>;

// (length + 2·padding − kernel) / stride + 1, or 0 when the padded length is shorter than the kernel.
std::expected<std::uint64_t, MimoAudiotokError> conv1d_output_length(std::uint64_t length, std::uint64_t kernel, std::uint64_t stride, std::uint64_t padding);

std::expected<std::unique_ptr<MimoAudiotokRuntime>, MimoAudiotokError> build_mimo_audiotok_runtime(const ggml_runtime::RuntimeSource& source,
                                                                                                   const MimoAudioTokenizerConfig& config,
                                                                                                   bool device_resident);

std::expected<MimoAudiotokOutput, MimoAudiotokError> run_mimo_audiotok_encoder(MimoAudiotokRuntime& runtime, const MimoMelFeatures& features);

}  // namespace vestral::models::mimo_asr
