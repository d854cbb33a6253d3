#pragma once
// A FireRed AED decoder on one graph runner: the pack's dec.* tensors bound in place (the key
// projections have no bias and get none), the f16 self-attention planes resident for the whole
// context and the f32 cross-attention keys and values of the current request.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/firered_aed/decoder/decoder_error.h"
#include "models/firered_aed/import/config.h"
#include "nn/decoder.h"
#include "nn/one_token_step.h"
#include "nn/resident_kv.h"
#include "packs/runtime_source.h"

namespace vestral::models::firered_aed {

// The 24 handles of one decoder block, in lookup order.
struct FireRedAedDecoderLayerWeights {
    ggml_tensor *self_attn_norm_weight, *self_attn_norm_bias, *self_attn_q_weight, *self_attn_q_bias, *self_attn_k_weight, *self_attn_v_weight,
        *self_attn_v_bias, *self_attn_out_weight, *self_attn_out_bias;
    ggml_tensor *cross_attn_norm_weight, *cross_attn_norm_bias, *cross_attn_q_weight, *cross_attn_q_bias, *cross_attn_k_weight, *cross_attn_v_weight,
        *cross_attn_v_bias, *cross_attn_out_weight, *cross_attn_out_bias;
    ggml_tensor *ffn_norm_weight, *ffn_norm_bias, *ffn_up_weight, *ffn_up_bias, *ffn_down_weight, *ffn_down_bias;
};
static_assert(sizeof(FireRedAedDecoderLayerWeights) == 24 * sizeof(ggml_tensor*));

struct FireRedAedDecoderWeights {
    std::vector<FireRedAedDecoderLayerWeights> layers;
    ggml_tensor *tok_emb, *pos_enc, *out_norm_weight, *out_norm_bias, *out_proj;
};

struct FireRedAedDecoderRuntime {
    FireRedConfig config;
    std::uint64_t self_positions = 0;  // logical self-KV positions, at most decoder_pe_len
    std::uint64_t cross_rows = 0;      // rows of the current request
    std::uint64_t decoded_prefix = 0;  // history tokens whose keys and values are cached
    bool device_top1 = false;
    bool reuse_decode_graph = true;
    // Declared before the runner: the runner goes first on teardown.
    nn::ResidentCrossStore cross;  // f32 [d_model, rows] per layer, grown when a request needs more
    std::shared_ptr<const ggml_runtime::LoadedWeightSet> loaded;
    std::optional<nn::ResidentKvCache> self_kv;  // f16 [head_dim, self_positions, heads] per layer
    std::optional<ggml_runtime::GgmlGraphRunner> runner;
    FireRedAedDecoderWeights weights;
    // The one-token step graph kept across a request's steps, marked with its cross row count; goes first on teardown.
    std::optional<nn::OneTokenStep> reusable;
};

// The runner takes `options` as they are.
std::expected<std::unique_ptr<FireRedAedDecoderRuntime>, FireRedAedDecoderError> build_firered_aed_decoder_runtime(
    const ggml_runtime::RuntimeSource& source, const FireRedConfig& config, std::uint64_t self_positions, const ggml_runtime::GraphRunnerOptions& options);
// The same with the decoder's options for `placement`.
std::expected<std::unique_ptr<FireRedAedDecoderRuntime>, FireRedAedDecoderError> build_firered_aed_decoder_runtime(
    const ggml_runtime::RuntimeSource& source, const FireRedConfig& config, std::uint64_t self_positions, ggml_runtime::GraphBackendKind placement);

// The request's cross keys and values from its encoder rows (frames × d_model), in planes made
// anew when they hold fewer rows; the history restarts.
std::expected<void, FireRedAedDecoderError> populate_firered_aed_cross_kv(FireRedAedDecoderRuntime& runtime, std::span<const float> rows,
                                                                        std::uint64_t frames);

}  // namespace vestral::models::firered_aed
