#pragma once
// A FireRed conformer encoder on one graph runner: the pack's enc.* tensors bound in place from
// its loaded weight set and the relative-position inverse timescales in a one-tensor arena. Used
// by one thread at a time.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/firered_aed/encoder/encoder_error.h"
#include "models/firered_aed/import/config.h"
#include "packs/runtime_source.h"

namespace vestral::models::firered_aed {

// The 34 handles of one conformer layer, in the order of kFireRedConformerLayerSuffixes.
struct FireRedConformerLayerWeights {
    ggml_tensor *ffn1_norm_weight, *ffn1_norm_bias, *ffn1_up_weight, *ffn1_up_bias, *ffn1_down_weight, *ffn1_down_bias;
    ggml_tensor *norm_q_weight, *norm_q_bias, *norm_k_weight, *norm_k_bias, *norm_v_weight, *norm_v_bias;
    ggml_tensor *q_weight, *k_weight, *v_weight, *out_weight, *pos_weight, *pos_bias_u, *pos_bias_v;
    ggml_tensor *conv_norm_weight, *conv_norm_bias, *conv_pw1_weight, *conv_dw_weight, *conv_ln_weight, *conv_ln_bias, *conv_pw2_weight;
    ggml_tensor *ffn2_norm_weight, *ffn2_norm_bias, *ffn2_up_weight, *ffn2_up_bias, *ffn2_down_weight, *ffn2_down_bias;
    ggml_tensor *out_norm_weight, *out_norm_bias;
};
inline constexpr std::size_t kFireRedConformerLayerHandles = sizeof(FireRedConformerLayerWeights) / sizeof(ggml_tensor*);
static_assert(kFireRedConformerLayerHandles == 34);
extern const std::array<const char*, kFireRedConformerLayerHandles> kFireRedConformerLayerSuffixes;

struct FireRedConformerEncoderWeights {
    std::vector<FireRedConformerLayerWeights> layers;
    ggml_tensor *conv1_weight, *conv1_bias, *conv2_weight, *conv2_bias, *out_weight, *out_bias;
};

struct FireRedConformerEncoderRuntime {
    FireRedConfig config;
    // Declared before the runner: the runner's contexts go first on teardown, then the weights and arena.
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    FireRedConformerEncoderWeights weights;
    ggml_tensor* inverse_timescales = nullptr;  // f32 [1, d_model / 2]
    // Test switch: a CPU runner builds the accelerators' decomposed attention, so both forms compare.
    bool decomposed_attention = false;
};

// The runner takes `options` as they are.
std::expected<std::unique_ptr<FireRedConformerEncoderRuntime>, FireRedAedEncoderError> build_firered_conformer_encoder_runtime(
    const ggml_runtime::RuntimeSource& source, const FireRedConfig& config, const ggml_runtime::GraphRunnerOptions& options);
// The same with the encoder's options for `placement`.
std::expected<std::unique_ptr<FireRedConformerEncoderRuntime>, FireRedAedEncoderError> build_firered_conformer_encoder_runtime(
    const ggml_runtime::RuntimeSource& source, const FireRedConfig& config, ggml_runtime::GraphBackendKind placement);

}  // namespace vestral::models::firered_aed
