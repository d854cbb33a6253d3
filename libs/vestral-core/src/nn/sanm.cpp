#include "nn/sanm.h"

#include <array>
#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "nn/depthwise_time_conv.h"
#include "nn/encoder_attention.h"
#include "nn/ffn.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

// v as a column window of the fused projection, read in place (rows three windows apart).
Labelled<TensorHandle> qkv_window(RunnerGraph& g, ggml_tensor* qkv, uint64_t d_model, uint64_t frames, uint64_t index,
                                  const char* label) {
    const uint64_t row_bytes = d_model * sizeof(float);
    return at(label, checked_view_2d(g, qkv, d_model, frames, 3 * row_bytes, index * row_bytes));
}

// Window `index` of the fused projection as [head_dim, T, heads], a view; copied out when
// `contiguous`. Labels: view, permute, cont.
Labelled<TensorHandle> qkv_heads(RunnerGraph& g, ggml_tensor* qkv, const SanmBlockConfig& c, uint64_t index, bool contiguous,
                                 const std::array<const char*, 3>& labels) {
    const uint64_t row_bytes = c.d_model * sizeof(float);
    VESTRAL_NN_STEP(split, at(labels[0], checked_view_3d(g, qkv, c.head_dim, c.n_heads, c.n_frames, c.head_dim * sizeof(float),
                                                         3 * row_bytes, index * row_bytes)));
    VESTRAL_NN_STEP(heads, at(labels[1], checked_permute(g, split->tensor, 0, 2, 1, 3)));
    if (!contiguous) return *heads;
    return at(labels[2], checked_cont(g, heads->tensor));
}

// Depthwise convolution of v along time, back in [d_model, T], plus v.
Labelled<TensorHandle> fsmn_memory(RunnerGraph& g, ggml_tensor* v, ggml_tensor* kernel, const SanmBlockConfig& c) {
    VESTRAL_NN_STEP(m, depthwise_time_conv(g, v, kernel, c.d_model, c.fsmn_kernel,
                                           {"ggml_reshape_4d(sanm_fsmn_weight)", "ggml_permute(sanm_fsmn_in)",
                                            "ggml_conv_2d_dw(sanm_fsmn)", "ggml_permute(sanm_fsmn_out)"}));
    VESTRAL_NN_STEP(m2, at("ggml_reshape_2d(sanm_fsmn_out)", checked_reshape_2d(g, m->tensor, c.d_model, c.n_frames)));
    return at("ggml_add(sanm_fsmn_residual)", checked_add(g, m2->tensor, v));
}

Labelled<TensorHandle> composed_attention(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                          const HeadShape& shape) {
    VESTRAL_NN_STEP(kc, at("ggml_cont(sanm_k)", checked_cont(g, k)));
    VESTRAL_NN_STEP(scores, at("ggml_mul_mat(sanm_scores)", checked_mul_mat(g, kc->tensor, q, false)));
    const float scale = 1.0f / std::sqrt(static_cast<float>(shape.head_dim));
    VESTRAL_NN_STEP(scaled, at("ggml_scale(sanm_scores)", checked_scale(g, scores->tensor, scale)));
    VESTRAL_NN_STEP(probs, at("ggml_soft_max(sanm_scores)", checked_soft_max(g, scaled->tensor)));
    return merge_attention_values(g, v, probs->tensor, shape,
                                  {"ggml_permute(sanm_v_t)", "ggml_cont(sanm_v_t)", "ggml_mul_mat(sanm_ctx)",
                                   "ggml_permute(sanm_ctx_merge)", "ggml_cont(sanm_ctx_merge)",
                                   "ggml_reshape_2d(sanm_ctx_merge)"});
}

}  // namespace

Labelled<TensorHandle> sanm_block_graph(RunnerGraph& g, ggml_tensor* x, const SanmBlockConfig& c,
                                        const SanmBlockWeights& w) {
    const uint64_t d = c.d_model, t = c.n_frames;
    const HeadShape shape{c.head_dim, c.n_heads, t};
    VESTRAL_NN_STEP(h, layer_norm_graph(g, x, c.norm_eps, w.attn_norm_weight, w.attn_norm_bias,
                                        {"ggml_norm(layer_norm)", "sanm_attn_norm", "sanm_attn_norm"}));
    VESTRAL_NN_STEP(qkv_raw, projection_with_bias(g, h->tensor, {w.qkv_weight, w.qkv_bias, false,
                                                                  "ggml_mul_mat(sanm_qkv)", "ggml_add(sanm_qkv_bias)"}));
    // The product is contiguous: q, k and v are views of it, which flash attention and the FSMN
    // memory read in place; the composed path multiplies by v's rows as a matrix of their own.
    const bool flash = use_flash_path(g, c.use_flash_attention, c.head_dim);
    ggml_tensor* qkv = qkv_raw->tensor;
    VESTRAL_NN_STEP(qh, qkv_heads(g, qkv, c, 0, false, {"ggml_view_3d(sanm_q)", "ggml_permute(sanm_q)", "ggml_cont(sanm_q)"}));
    VESTRAL_NN_STEP(kh, qkv_heads(g, qkv, c, 1, false, {"ggml_view_3d(sanm_k)", "ggml_permute(sanm_k)", "ggml_cont(sanm_k)"}));
    VESTRAL_NN_STEP(v, qkv_window(g, qkv, d, t, 2, "ggml_view_2d(sanm_v)"));
    VESTRAL_NN_STEP(fsmn, fsmn_memory(g, v->tensor, w.fsmn_kernel, c));
    VESTRAL_NN_STEP(vh, qkv_heads(g, qkv, c, 2, !flash, {"ggml_view_3d(sanm_v)", "ggml_permute(sanm_v)", "ggml_cont(sanm_v)"}));
    VESTRAL_NN_STEP(a, flash ? flash_attention_merged(g, qh->tensor, kh->tensor, vh->tensor, nullptr, shape,
                                                      "ggml_flash_attn_ext(sanm_attn)", "ggml_reshape_2d(sanm_flash_merge)")
                             : composed_attention(g, qh->tensor, kh->tensor, vh->tensor, shape));

    VESTRAL_NN_STEP(o, projection_with_bias(g, a->tensor, {w.out_weight, w.out_bias, false, "ggml_mul_mat(sanm_attn_out)",
                                                          "ggml_add(sanm_attn_out_bias)"}));
    VESTRAL_NN_STEP(memory, at("ggml_add(sanm_fsmn_mem)", checked_add(g, o->tensor, fsmn->tensor)));
    ggml_tensor* y = memory->tensor;
    if (c.in_dim == c.d_model) {
        VESTRAL_NN_STEP(residual, at("ggml_add(sanm_attn_residual)", checked_add(g, x, y)));
        y = residual->tensor;
    }
    VESTRAL_NN_STEP(n, layer_norm_graph(g, y, c.norm_eps, w.ffn_norm_weight, w.ffn_norm_bias,
                                        {"ggml_norm(layer_norm)", "sanm_ffn_norm", "sanm_ffn_norm"}));
    return ffn_graph(g, n->tensor, y, FfnActivation::Relu, std::nullopt,
                     {"ggml_relu(sanm_ffn)", "ggml_add(sanm_ffn_residual)", nullptr},
                     {w.ffn_up_weight, w.ffn_up_bias, false, "ggml_mul_mat(sanm_ffn_up)", "ggml_add(sanm_ffn_up_bias)"},
                     {w.ffn_down_weight, w.ffn_down_bias, false, "ggml_mul_mat(sanm_ffn_down)",
                      "ggml_add(sanm_ffn_down_bias)"});
}

}  // namespace vestral::nn
