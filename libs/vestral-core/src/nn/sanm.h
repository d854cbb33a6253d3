#pragma once
// One SAN-M encoder layer: self-attention over a fused qkv projection whose values also feed an
// FSMN memory (depthwise convolution over time plus v), then a ReLU feed-forward module.
#include <cstdint>
#include <expected>
#include <vector>

#include "nn/labelled.h"
#include "nn/norm.h"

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
ggml_tensor* sanm_block(GraphBuilder& b, ggml_tensor* x, const SanmBlockConfig& config, const SanmBlockWeights& weights);
Labelled<TensorHandle> sanm_block_graph(RunnerGraph& graph, ggml_tensor* x, const SanmBlockConfig& config,
                                        const SanmBlockWeights& weights);

// A learned LayerNorm's scale and shift.
struct SanmNormWeights {
    ggml_tensor* weight;
    ggml_tensor* bias;
};

// One layer of a SAN-M stack: its block's weights and its input width.
struct SanmLayer {
    SanmBlockWeights weights;
    uint64_t input_width = 0;
};

// Graph nodes for `layers` SAN-M blocks and `others` nodes beside them: the smallest power of two
// not below 64 · layers + others, never below the runner's 4096.
uint64_t sanm_node_capacity(uint64_t layers, uint64_t others);

// The SenseVoice-style encoder's weights: the `encoder` blocks closed by `after_norm`, then the
// `tp` blocks closed by `tp_norm`.
struct SanmEncoderWeights {
    std::vector<SanmLayer> encoder;
    SanmNormWeights after_norm{};
    std::vector<SanmLayer> tp;
    SanmNormWeights tp_norm{};
};

// The encoder over x, the norms labelled "enc_after_norm" and "tp_norm". A block's in_dim is its
// layer's input_width; the rest of `config` is shared. Each block's output is added to `states`
// when given.
ggml_tensor* sanm_encoder(GraphBuilder& b, ggml_tensor* x, SanmBlockConfig config, const SanmEncoderWeights& weights,
                          std::vector<ggml_tensor*>* states);

}  // namespace vestral::nn
