#pragma once
// The two layer steps the host graphs are built from (the shared LLM layer's halves: pre-norm
// attention input with NeoX rotary; output projection, residuals and SwiGLU, each branch ×
// residual_multiplier), the whole stack over resident planes the device graphs run, the layer view
// of the bound weights, the rotary parameters and the logits head.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ggml_runtime/checked_ops/rows_norm.h"
#include "models/granite_speech/audio_graph_runtime.h"
#include "models/granite_speech/decoder/decoder_config.h"
#include "nn/labelled.h"
#include "nn/llm_decoder.h"
#include "nn/resident_kv.h"

namespace vestral::models::granite_speech {

using ggml_runtime::RunnerGraph;
// The error of every decoder graph, of the session runner and of the decode session.
using GraniteDecoderError = GraniteAudioGraphError<GraniteDecoderGraph>;

// The nine tensors of one layer, in binding order; norm gains are f32, nothing has a bias.
struct GraniteLayerWeights {
    ggml_tensor *input_layernorm, *q_proj, *k_proj, *v_proj, *o_proj, *post_attention_layernorm, *gate_proj, *up_proj, *down_proj;
};
static_assert(sizeof(GraniteLayerWeights) == 9 * sizeof(ggml_tensor*));

// The head is always its own tensor, never the token embedding.
struct GraniteDecoderHandles {
    std::vector<GraniteLayerWeights> layers;
    ggml_tensor* final_norm = nullptr;
    ggml_tensor* lm_head = nullptr;
};

const GraniteLayerWeights& granite_layer_weights(const GraniteDecoderHandles& handles, std::uint64_t layer);

// Full-head NeoX rotary over `n_ctx_orig` positions; refused (under `label`) at 2^31 and beyond.
ggml_runtime::RopeParams granite_rope_params(nn::GraphBuilder& b, const GraniteDecoderConfig& config, std::uint64_t n_ctx_orig,
                                             const char* label);

// Q [head_dim, n, heads], K and V [head_dim, n, kv_heads]: contiguous, or permuted views on a GPU
// runner; the new keys and values also as the [head_dim, kv_heads, n] rows the host cache keeps.
using GraniteQkv = nn::LlmAttentionInput;

GraniteQkv granite_attention_input(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const GraniteLayerWeights& w,
                                   const GraniteDecoderConfig& c, std::uint64_t n_tokens, const ggml_runtime::RopeParams& rope);

// `attended` is [head_dim, n, heads].
ggml_tensor* granite_attention_output_mlp(nn::GraphBuilder& b, ggml_tensor* x, ggml_tensor* attended, const GraniteLayerWeights& w,
                                          const GraniteDecoderConfig& c, std::uint64_t n_tokens);

// Every layer over `in`: its n new keys and values written at the row index into the planes,
// attention (flash on a GPU runner) over each plane's first in.kv_positions rows. Returns the
// hidden rows before the final norm. The writes and the attention are labelled by the graph, under
// one of the two tables below; with root labels each write is also a side-effect root.
extern const nn::LlmDecoderLayerLabels kGraniteSeedLayerLabels, kGraniteReuseLayerLabels;
ggml_tensor* granite_resident_layers(nn::GraphBuilder& b, const GraniteDecoderHandles& h, const GraniteDecoderConfig& c,
                                     std::span<const nn::ResidentKvLayer> planes, const nn::LlmDecoderGraphInputs& in, std::uint64_t n_tokens,
                                     const ggml_runtime::RopeParams& rope, const nn::LlmDecoderLayerLabels& labels);

// Final norm, the last of `rows` rows (all of them when one), head, ÷ logits_scaling: [vocab].
struct GraniteHeadLabels {
    const char *head_reshape, *last_hidden, *head, *logits_scale;
};
ggml_tensor* granite_logits(nn::GraphBuilder& b, ggml_tensor* x, const GraniteDecoderHandles& h, const GraniteDecoderConfig& c,
                            std::uint64_t rows, const GraniteHeadLabels& labels);

// Whether the runner's graphs take the GPU forms (flash attention, f16 masks, no contiguous copies).
bool granite_gpu_graph(ggml_runtime::GraphBackendKind backend);

}  // namespace vestral::models::granite_speech
