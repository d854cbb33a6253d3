/*
 * Builds the ggml nodes of one Conformer layer; the values are computed later, when the graph
 * runs. Feed-forward, attention, convolution and a second feed-forward are chained, each adding
 * its result to its own input, and a norm without a residual closes the layer. The shape stays
 * [d_model, frames] from step to step, so one layer's output can be the next one's input. The key
 * mask reaches the attention alone, so the convolution also mixes in frames that the mask hides.
 */
#include "models/firered_aed/encoder/conformer_block.h"

#include "nn/conformer.h"
#include "nn/depthwise_time_conv.h"
#include "nn/ffn.h"
#include "nn/glu.h"
#include "nn/norm.h"

namespace vestral::models::firered_aed {

namespace {

using nn::GraphBuilder;

constexpr float kBlockNormEps = 1e-5f;
constexpr const char* kBlockNormLabel = "ggml_norm(layer_norm)";

ggml_tensor* norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, const char* label) {
    return nn::layer_norm(b, x, kBlockNormEps, weight, bias, {kBlockNormLabel, label, label});
}

constexpr nn::HalfStepLabels kFfn1Labels{{kBlockNormLabel, "ffn1_norm", "ffn1_norm"}, {"ggml_silu(ffn1)", "ggml_add(ffn1_residual)", "ggml_scale(ffn1_half)"},
                                         "ggml_mul_mat(ffn1_up)", "ggml_add(ffn1_up_bias)", "ggml_mul_mat(ffn1_down)", "ggml_add(ffn1_down_bias)"};
constexpr nn::HalfStepLabels kFfn2Labels{{kBlockNormLabel, "ffn2_norm", "ffn2_norm"}, {"ggml_silu(ffn2)", "ggml_add(ffn2_residual)", "ggml_scale(ffn2_half)"},
                                         "ggml_mul_mat(ffn2_up)", "ggml_add(ffn2_up_bias)", "ggml_mul_mat(ffn2_down)", "ggml_add(ffn2_down_bias)"};

constexpr nn::DepthwiseTimeConvLabels kConvDwLabels{"ggml_reshape_4d(conv_dw_weight)", "ggml_transpose(conv_glu)", "ggml_conv_2d_dw(conv_dw)",
                                                    "ggml_permute(conv_dw_out)"};

ggml_tensor* attention(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask, const FireRedBlockShape& s,
                       const FireRedConformerLayerWeights& w) {
    // Query, key and value start from the same x but go through separately trained norms, so one
    // normalised tensor cannot serve all three. The residual at the end adds x as it was before
    // these norms.
    ggml_tensor* q_in = norm(b, x, w.norm_q_weight, w.norm_q_bias, "attn_norm_q");
    ggml_tensor* k_in = norm(b, x, w.norm_k_weight, w.norm_k_bias, "attn_norm_k");
    ggml_tensor* v_in = norm(b, x, w.norm_v_weight, w.norm_v_bias, "attn_norm_v");
    ggml_tensor* q = b.mul_mat(w.q_weight, q_in, "ggml_mul_mat(attn_q)");
    ggml_tensor* k = b.mul_mat(w.k_weight, k_in, "ggml_mul_mat(attn_k)");
    ggml_tensor* v = b.mul_mat(w.v_weight, v_in, "ggml_mul_mat(attn_v)");
    // The position encoding comes in ready-made, and each layer projects it with its own weight.
    ggml_tensor* r = b.mul_mat(w.pos_weight, positions, "ggml_mul_mat(attn_pos)");
    ggml_tensor* context = nn::relative_shift_attention(b, q, k, v, r, w.pos_bias_u, w.pos_bias_v, mask, {s.head_dim, s.n_heads, s.frames});
    return b.add(x, b.mul_mat(w.out_weight, context, "ggml_mul_mat(attn_out)"), "ggml_add(attn_residual)");
}

ggml_tensor* conv_module(GraphBuilder& b, ggml_tensor* x, const FireRedBlockShape& s, const FireRedConformerLayerWeights& w) {
    // The depthwise step runs at twice the model width. With d_model 512, the first projection has
    // to give 2048 channels, GLU halves them to 1024, and the last projection returns to 512 to
    // match x.
    const std::uint64_t wide = 2 * s.d_model;
    ggml_tensor* a = b.mul_mat(w.conv_pw1_weight, norm(b, x, w.conv_norm_weight, w.conv_norm_bias, "conv_norm"), "ggml_mul_mat(conv_pw1)");
    ggml_tensor* glu = nn::glu(b, a, "ggml_glu(conv_glu)");
    ggml_tensor* dw = nn::depthwise_time_conv(b, glu, w.conv_dw_weight, wide, s.conv_kernel, kConvDwLabels);
    // ggml_norm works along the first dimension, so the channels of one frame must lie there. The
    // reshape needs exactly wide × frames values, which means the depthwise convolution has to
    // keep the frame count.
    ggml_tensor* ln = norm(b, b.reshape_2d(dw, wide, s.frames, "ggml_reshape_2d(conv_dw_out)"), w.conv_ln_weight, w.conv_ln_bias, "conv_ln");
    ggml_tensor* y = b.mul_mat(w.conv_pw2_weight, b.silu(ln, "ggml_silu(conv_dw)"), "ggml_mul_mat(conv_pw2)");
    return b.add(x, y, "ggml_add(conv_residual)");
}

}  // namespace

ggml_tensor* firered_conformer_block_graph(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* key_mask, const FireRedBlockShape& s,
                                     const FireRedConformerLayerWeights& w) {
    // The fields are filled by position and are all tensor pointers, so a swapped pair would still
    // compile.
    const nn::HalfStepFfnWeights ffn1{w.ffn1_norm_weight, w.ffn1_norm_bias, w.ffn1_up_weight, w.ffn1_up_bias, w.ffn1_down_weight, w.ffn1_down_bias};
    const nn::HalfStepFfnWeights ffn2{w.ffn2_norm_weight, w.ffn2_norm_bias, w.ffn2_up_weight, w.ffn2_up_bias, w.ffn2_down_weight, w.ffn2_down_bias};
    ggml_tensor* y = nn::ffn_half_step(b, x, kBlockNormEps, 0.5f, ffn1, kFfn1Labels);
    y = conv_module(b, attention(b, y, positions, key_mask, s, w), s, w);
    y = nn::ffn_half_step(b, y, kBlockNormEps, 0.5f, ffn2, kFfn2Labels);
    return norm(b, y, w.out_norm_weight, w.out_norm_bias, "out_norm");
}

}  // namespace vestral::models::firered_aed
