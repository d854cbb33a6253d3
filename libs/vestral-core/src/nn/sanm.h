#pragma once
// One SAN-M encoder layer: self-attention over a fused qkv projection whose values also feed an
// FSMN memory (depthwise convolution over time plus v), then a ReLU feed-forward module.
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

struct SanmBlockConfig {
    uint64_t d_model;
    uint64_t in_dim;  // no attention residual when it differs from d_model
    uint64_t n_heads;
    uint64_t head_dim;
    uint64_t n_frames;
    uint64_t fsmn_kernel;
    float norm_eps;
    bool use_flash_attention;
};

struct SanmBlockWeights {
    ggml_tensor* attn_norm_weight;
    ggml_tensor* attn_norm_bias;
    ggml_tensor* qkv_weight;  // [in_dim, 3·d_model]: q, k, v side by side in each row
    ggml_tensor* qkv_bias;
    ggml_tensor* out_weight;
    ggml_tensor* out_bias;
    ggml_tensor* fsmn_kernel;  // fsmn_kernel × d_model elements, taps of one channel adjacent
    ggml_tensor* ffn_norm_weight;
    ggml_tensor* ffn_norm_bias;
    ggml_tensor* ffn_up_weight;
    ggml_tensor* ffn_up_bias;
    ggml_tensor* ffn_down_weight;
    ggml_tensor* ffn_down_bias;
};

// x [in_dim, T] → [d_model, T]; no mask on either attention path.
Labelled<TensorHandle> sanm_block_graph(RunnerGraph& graph, ggml_tensor* x, const SanmBlockConfig& config,
                                        const SanmBlockWeights& weights);

}  // namespace vestral::nn
