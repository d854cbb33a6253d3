#pragma once
// One pre-norm transformer encoder layer: self-attention under an optional additive mask (flash
// attention or the composed softmax path), output projection, feed-forward module, two residuals.
#include <array>
#include <cstdint>

#include "nn/attention.h"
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

// A layer's stage labels, and the two ways networks' layers differ in the nodes they build.
using ProjectionLabels = std::array<const char*, 2>;  // product, bias
struct TransformerBlockLabels {
    NormStageLabels attn_norm;
    std::array<ProjectionLabels, 4> projections;  // q, k, v, out
    std::array<HeadSplitLabels, 3> heads;         // q, k, v
    AttentionLabels attention;
    NormStageLabels ffn_norm;
    std::array<ProjectionLabels, 2> ffn_projections;  // up, down
    FfnStageLabels ffn;
    bool flash_heads_as_views;  // flash reads the heads' views on every runner, not only off the CPU
    bool residual_last;         // the attention residual is the second operand of its add
};
// The steps a caller may trace.
struct TransformerBlockTaps {
    ggml_tensor* attn_norm = nullptr;
    ggml_tensor* q = nullptr;
};

// x [d, T] → [d, T]. The composed path computes softmax(scale·(scores + mask)), flash attention
// softmax(scale·scores + mask): the two agree only for masks of 0 and −inf, which is what callers
// must pass. A null mask attends every frame to every frame without a mask tensor. The flash path
// is taken when asked and the runner accepts head_dim.
ggml_tensor* transformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* mask, const TransformerBlockConfig& config,
                               const TransformerBlockWeights& weights);
ggml_tensor* transformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* mask, const TransformerBlockConfig& config,
                               const TransformerBlockWeights& weights, const TransformerBlockLabels& labels,
                               TransformerBlockTaps* taps = nullptr);
Labelled<TensorHandle> transformer_block_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* mask,
                                               const TransformerBlockConfig& config,
                                               const TransformerBlockWeights& weights);

}  // namespace vestral::nn
