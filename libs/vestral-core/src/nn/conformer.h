#pragma once
// One conformer layer: half-step feed-forward, relative-position self-attention with the learned
// biases u and v (or plain self-attention without positions), convolution module (pointwise, GLU,
// depthwise, SiLU, pointwise), second half-step feed-forward, final layer norm.
#include <array>
#include <cstdint>
#include <vector>

#include "nn/attention.h"

namespace vestral::nn {

struct ConformerBlockConfig {
    uint64_t d_model;
    uint64_t n_heads;
    uint64_t head_dim;
    uint64_t n_frames;
    uint64_t conv_kernel;
    float norm_eps;
    float ffn_residual_scale;
};

// A block over `frames` frames whose relative shift reads query i and key j at the raw score
// column (T - 1) - i + j of f32 scores; layer norms at 1e-5 and half-step feed-forwards.
ConformerBlockConfig relative_shift_block_config(uint64_t d_model, uint64_t n_heads, uint64_t head_dim, uint64_t frames,
                                                 uint64_t conv_kernel);

// Slots whose comment gives an element count are reshaped by the block, so any shape of that size
// is accepted. There is no batch norm: fold it into conv_dw weight and bias beforehand.
struct ConformerBlockWeights {
    ggml_tensor* ff1_norm_weight;
    ggml_tensor* ff1_norm_bias;
    ggml_tensor* ff1_up_weight;
    ggml_tensor* ff1_up_bias;
    ggml_tensor* ff1_down_weight;
    ggml_tensor* ff1_down_bias;
    ggml_tensor* attn_norm_weight;
    ggml_tensor* attn_norm_bias;
    ggml_tensor* attn_q_weight;
    ggml_tensor* attn_q_bias;
    ggml_tensor* attn_k_weight;
    ggml_tensor* attn_k_bias;
    ggml_tensor* attn_v_weight;
    ggml_tensor* attn_v_bias;
    ggml_tensor* attn_out_weight;
    ggml_tensor* attn_out_bias;
    ggml_tensor* attn_pos_weight;  // no bias
    ggml_tensor* attn_pos_bias_u;  // d_model elements
    ggml_tensor* attn_pos_bias_v;  // d_model elements
    ggml_tensor* conv_norm_weight;
    ggml_tensor* conv_norm_bias;
    ggml_tensor* conv_pw1_weight;  // 2·d_model × d_model elements
    ggml_tensor* conv_pw1_bias;
    ggml_tensor* conv_dw_weight;  // conv_kernel × d_model elements
    ggml_tensor* conv_dw_bias;    // d_model elements
    ggml_tensor* conv_pw2_weight;  // d_model × d_model elements
    ggml_tensor* conv_pw2_bias;
    ggml_tensor* ff2_norm_weight;
    ggml_tensor* ff2_norm_bias;
    ggml_tensor* ff2_up_weight;
    ggml_tensor* ff2_up_bias;
    ggml_tensor* ff2_down_weight;
    ggml_tensor* ff2_down_bias;
    ggml_tensor* out_norm_weight;
    ggml_tensor* out_norm_bias;
};

// The layer's output first; the others are taps a caller may keep for inspection.
struct ConformerBlockOutputs {
    ggml_tensor* output;
    ggml_tensor* after_ff1;
    ggml_tensor* after_attention;
    ggml_tensor* conv_glu;
    ggml_tensor* conv_dw;  // after the SiLU
    ggml_tensor* after_conv;
    ggml_tensor* after_ff2;
};

// Stage labels: the biases' reshape and add (u, then v), the head splits (q_u, q_v, k, r, v), and
// the steps and merge of ggml_runtime::relative_position_attention.
struct RelativeShiftLabels {
    std::array<const char*, 4> biases;
    std::array<HeadSplitLabels, 5> heads;
    std::array<const char*, 14> steps;
    std::array<const char*, 6> merge;
};

struct RelativeShiftOptions {
    bool shift = true;  // off: r holds one row per key, read as it is
    bool fused_on_cpu = true;
    bool contiguous_values = false;
    const RelativeShiftLabels* labels = nullptr;  // the conformer block's when null
};

// Relative-position self-attention of projected q, k, v [d, T] over the projected positions r
// [d, 2T-1] (T-1 … -(T-1)): the learned biases u and v (d elements each) added to the queries, query
// i meeting key j at the raw position column (T-1)-i+j of its scores, an optional additive key mask;
// fused on a CPU runner unless the options say otherwise. → [d, T].
ggml_tensor* relative_shift_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* r, ggml_tensor* bias_u,
                                      ggml_tensor* bias_v, ggml_tensor* mask, const ggml_runtime::HeadShape& shape,
                                      const RelativeShiftOptions& options = {});
// The 2T-1 position values r is projected from, T ≥ 1 frames: T-1 down to -(T-1).
std::vector<float> relative_positions(uint64_t frames);

// x [d_model, T]; positions [d_model, 2T-1], the interleaved sinusoid table over T-1 … -(T-1), or
// none for self-attention without positions (the position weights are then not read).
ConformerBlockOutputs conformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions,
                                      const ConformerBlockConfig& config, const ConformerBlockWeights& weights);
Labelled<ConformerBlockOutputs> conformer_block_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* positions,
                                                      const ConformerBlockConfig& config,
                                                      const ConformerBlockWeights& weights);

}  // namespace vestral::nn
