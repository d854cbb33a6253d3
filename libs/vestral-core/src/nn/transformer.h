#pragma once
// One pre-norm transformer encoder layer: self-attention under an optional additive mask (flash
// attention or the composed softmax path), output projection, feed-forward module, two residuals.
#include <cstdint>

#include "nn/ffn.h"

namespace vestral::nn {

struct TransformerBlockConfig {
    uint64_t head_dim;
    uint64_t n_heads;
    uint64_t n_frames;
    float norm_eps;
    FfnActivation ffn_activation;
    bool use_flash_attention;
};

struct TransformerBlockWeights {
    ggml_tensor* attn_norm_weight;
    ggml_tensor* attn_norm_bias;
    ggml_tensor* q_weight;
    ggml_tensor* q_bias;
    ggml_tensor* k_weight;
    ggml_tensor* k_bias;  // null where the key projection has none
    ggml_tensor* v_weight;
    ggml_tensor* v_bias;
    ggml_tensor* out_weight;
    ggml_tensor* out_bias;
    ggml_tensor* ffn_norm_weight;
    ggml_tensor* ffn_norm_bias;
    ggml_tensor* ffn_up_weight;
    ggml_tensor* ffn_up_bias;
    ggml_tensor* ffn_down_weight;
    ggml_tensor* ffn_down_bias;
};

// x [d, T] → [d, T]. The composed path computes softmax(scale·(scores + mask)), flash attention
// softmax(scale·scores + mask): the two agree only for masks of 0 and −inf, which is what callers
// must pass. A null mask attends every frame to every frame without a mask tensor. The flash path
// is taken when asked and the runner accepts head_dim.
ggml_tensor* transformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* mask, const TransformerBlockConfig& config,
                               const TransformerBlockWeights& weights);
Labelled<TensorHandle> transformer_block_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* mask,
                                               const TransformerBlockConfig& config,
                                               const TransformerBlockWeights& weights);

}  // namespace vestral::nn
