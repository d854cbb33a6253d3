#include "nn/conformer.h"

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/blocks.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "nn/depthwise_time_conv.h"
#include "nn/ffn.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

constexpr const char* kNormLabel = "ggml_norm(layer_norm)";

Labelled<TensorHandle> attention(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions,
                                 const ConformerBlockConfig& c, const ConformerBlockWeights& w) {
    const uint64_t d = c.d_model, t = c.n_frames;
    VESTRAL_NN_STEP(h, layer_norm_graph(g, x, c.norm_eps, w.attn_norm_weight, w.attn_norm_bias,
                                        {kNormLabel, "attn_norm", "attn_norm"}));
    auto project = [&](ggml_tensor* weight, ggml_tensor* bias, const char* product, const char* add) {
        return projection_with_bias(g, h->tensor, {weight, bias, false, product, add});
    };
    VESTRAL_NN_STEP(q, project(w.attn_q_weight, w.attn_q_bias, "ggml_mul_mat(attn_q)", "ggml_add(attn_q_bias)"));
    VESTRAL_NN_STEP(k, project(w.attn_k_weight, w.attn_k_bias, "ggml_mul_mat(attn_k)", "ggml_add(attn_k_bias)"));
    VESTRAL_NN_STEP(v, project(w.attn_v_weight, w.attn_v_bias, "ggml_mul_mat(attn_v)", "ggml_add(attn_v_bias)"));
    VESTRAL_NN_STEP(r, at("ggml_mul_mat(attn_pos)", checked_mul_mat(g, w.attn_pos_weight, positions, false)));
    VESTRAL_NN_STEP(u, at("ggml_reshape_1d(attn_pos_bias_u)", checked_reshape_1d(g, w.attn_pos_bias_u, d)));
    VESTRAL_NN_STEP(q_u, at("ggml_add(attn_pos_bias_u)", checked_add(g, q->tensor, u->tensor)));
    VESTRAL_NN_STEP(bv, at("ggml_reshape_1d(attn_pos_bias_v)", checked_reshape_1d(g, w.attn_pos_bias_v, d)));
    VESTRAL_NN_STEP(q_v, at("ggml_add(attn_pos_bias_v)", checked_add(g, q->tensor, bv->tensor)));

    // The attention step copies what its path needs; only v is copied here.
    auto split = [&](ggml_tensor* y, uint64_t length, bool contiguous, const char* reshape, const char* permute,
                     const char* cont) {
        return reshape_3d_permute(g, y, c.head_dim, c.n_heads, length, {0, 2, 1, 3}, contiguous,
                                  {reshape, permute, cont});
    };
    VESTRAL_NN_STEP(qu_h, split(q_u->tensor, t, false, "ggml_reshape_3d(attn_q_u)", "ggml_permute(attn_q_u)",
                                "ggml_cont(attn_q_u)"));
    VESTRAL_NN_STEP(qv_h, split(q_v->tensor, t, false, "ggml_reshape_3d(attn_q_v)", "ggml_permute(attn_q_v)",
                                "ggml_cont(attn_q_v)"));
    VESTRAL_NN_STEP(k_h, split(k->tensor, t, false, "ggml_reshape_3d(attn_k)", "ggml_permute(attn_k)", "ggml_cont(attn_k)"));
    // 2T-1 positions; an overflowing T becomes a span the reshape refuses.
    uint64_t span;
    if (t == 0 || __builtin_mul_overflow(t, uint64_t{2}, &span)) span = 1;
    span -= 1;
    VESTRAL_NN_STEP(r_h, split(r->tensor, span, false, "ggml_reshape_3d(attn_r)", "ggml_permute(attn_r)", "ggml_cont(attn_r)"));
    VESTRAL_NN_STEP(v_h, split(v->tensor, t, true, "ggml_reshape_3d(attn_v)", "ggml_permute(attn_v)", "ggml_cont(attn_v)"));

    const RelPosAttentionInputs in{qu_h->tensor,
                                   qv_h->tensor,
                                   k_h->tensor,
                                   r_h->tensor,
                                   v_h->tensor,
                                   nullptr,
                                   {c.head_dim, c.n_heads, t},
                                   c.shift_row_stride,
                                   c.shift_head_stride,
                                   c.shift_offset,
                                   1.0f / std::sqrt(static_cast<float>(c.head_dim))};
    VESTRAL_NN_STEP(context, relative_position_attention(g, in, kRelPosStepLabels, kRelPosMergeLabels));
    VESTRAL_NN_STEP(o, projection_with_bias(g, context->tensor, {w.attn_out_weight, w.attn_out_bias, false,
                                                                 "ggml_mul_mat(attn_out)", "ggml_add(attn_out_bias)"}));
    return at("ggml_add(attn_residual)", checked_add(g, x, o->tensor));
}

struct ConvOutputs {
    ggml_tensor* glu;
    ggml_tensor* dw;
    ggml_tensor* after_conv;
};

// One half of each frame's 2·d_model channels as [d_model, T].
Labelled<TensorHandle> glu_half(RunnerGraph& g, ggml_tensor* a, const ConformerBlockConfig& c, uint64_t half,
                                const char* view, const char* cont, const char* reshape) {
    const uint64_t row_bytes = c.d_model * sizeof(float);
    VESTRAL_NN_STEP(v, at(view, checked_view_3d(g, a, c.d_model, 1, c.n_frames, row_bytes, 2 * row_bytes, half * row_bytes)));
    VESTRAL_NN_STEP(vc, at(cont, checked_cont(g, v->tensor)));
    return at(reshape, checked_reshape_2d(g, vc->tensor, c.d_model, c.n_frames));
}

Labelled<ConvOutputs> conv_module(RunnerGraph& g, ggml_tensor* x, const ConformerBlockConfig& c,
                                  const ConformerBlockWeights& w) {
    const uint64_t d = c.d_model;
    VESTRAL_NN_STEP(h, layer_norm_graph(g, x, c.norm_eps, w.conv_norm_weight, w.conv_norm_bias,
                                        {kNormLabel, "conv_norm", "conv_norm"}));
    uint64_t wide;
    if (__builtin_mul_overflow(d, uint64_t{2}, &wide)) wide = 0;  // refused by the reshape
    VESTRAL_NN_STEP(w1, at("ggml_reshape_2d(conv_pw1_weight)", checked_reshape_2d(g, w.conv_pw1_weight, d, wide)));
    VESTRAL_NN_STEP(a, projection_with_bias(g, h->tensor, {w1->tensor, w.conv_pw1_bias, false, "ggml_mul_mat(conv_pw1)",
                                                           "ggml_add(conv_pw1_bias)"}));
    VESTRAL_NN_STEP(main_half, glu_half(g, a->tensor, c, 0, "ggml_view_3d(conv_main)", "ggml_cont(conv_main)",
                                   "ggml_reshape_2d(conv_main)"));
    VESTRAL_NN_STEP(gate, glu_half(g, a->tensor, c, 1, "ggml_view_3d(conv_gate)", "ggml_cont(conv_gate)",
                                   "ggml_reshape_2d(conv_gate)"));
    VESTRAL_NN_STEP(sig, at("ggml_sigmoid(conv_gate)", checked_sigmoid(g, gate->tensor)));
    VESTRAL_NN_STEP(glu, at("ggml_mul(conv_glu)", checked_mul(g, main_half->tensor, sig->tensor)));

    VESTRAL_NN_STEP(conv, depthwise_time_conv(g, glu->tensor, w.conv_dw_weight, d, c.conv_kernel,
                                              {"ggml_reshape_4d(conv_dw_weight)", "ggml_permute(conv_glu)",
                                               "ggml_conv_2d_dw(conv_dw)", "ggml_permute(conv_dw_out)"}));
    VESTRAL_NN_STEP(bdw, at("ggml_reshape_4d(conv_dw_bias)", checked_reshape_4d(g, w.conv_dw_bias, d, 1, 1, 1)));
    VESTRAL_NN_STEP(w2, at("ggml_reshape_2d(conv_pw2_weight)", checked_reshape_2d(g, w.conv_pw2_weight, d, d)));
    VESTRAL_NN_STEP(biased, at("ggml_add(conv_dw_bias)", checked_add(g, conv->tensor, bdw->tensor)));
    VESTRAL_NN_STEP(dw, at("ggml_silu(conv_dw)", checked_silu(g, biased->tensor)));
    VESTRAL_NN_STEP(y, projection_with_bias(g, dw->tensor, {w2->tensor, w.conv_pw2_bias, false, "ggml_mul_mat(conv_pw2)",
                                                            "ggml_add(conv_pw2_bias)"}));
    VESTRAL_NN_STEP(out, at("ggml_add(conv_residual)", checked_add(g, x, y->tensor)));
    return ConvOutputs{glu->tensor, dw->tensor, out->tensor};
}

}  // namespace

ConformerBlockConfig relative_shift_block_config(uint64_t d_model, uint64_t n_heads, uint64_t head_dim, uint64_t frames,
                                                 uint64_t conv_kernel) {
    return {d_model,
            n_heads,
            head_dim,
            frames,
            conv_kernel,
            (frames - 1) * 2 * sizeof(float),
            frames * (2 * frames - 1) * sizeof(float),
            (frames - 1) * sizeof(float),
            1e-5f,
            0.5f};
}

Labelled<ConformerBlockOutputs> conformer_block_graph(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions,
                                                      const ConformerBlockConfig& c, const ConformerBlockWeights& w) {
    VESTRAL_NN_STEP(ff1, ffn_half_step(g, x, c.norm_eps, c.ffn_residual_scale,
                                       {w.ff1_norm_weight, w.ff1_norm_bias, w.ff1_up_weight, w.ff1_up_bias,
                                        w.ff1_down_weight, w.ff1_down_bias},
                                       {{kNormLabel, "ff1_norm", "ff1_norm"},
                                        {"ggml_silu(ff1)", "ggml_add(ff1_residual)", "ggml_scale(ff1_half)"},
                                        "ggml_mul_mat(ff1_up)",
                                        "ggml_add(ff1_up_bias)",
                                        "ggml_mul_mat(ff1_down)",
                                        "ggml_add(ff1_down_bias)"}));
    VESTRAL_NN_STEP(attended, attention(g, ff1->tensor, positions, c, w));
    VESTRAL_NN_STEP(conv, conv_module(g, attended->tensor, c, w));
    VESTRAL_NN_STEP(ff2, ffn_half_step(g, conv->after_conv, c.norm_eps, c.ffn_residual_scale,
                                       {w.ff2_norm_weight, w.ff2_norm_bias, w.ff2_up_weight, w.ff2_up_bias,
                                        w.ff2_down_weight, w.ff2_down_bias},
                                       {{kNormLabel, "ff2_norm", "ff2_norm"},
                                        {"ggml_silu(ff2)", "ggml_add(ff2_residual)", "ggml_scale(ff2_half)"},
                                        "ggml_mul_mat(ff2_up)",
                                        "ggml_add(ff2_up_bias)",
                                        "ggml_mul_mat(ff2_down)",
                                        "ggml_add(ff2_down_bias)"}));
    VESTRAL_NN_STEP(out, layer_norm_graph(g, ff2->tensor, c.norm_eps, w.out_norm_weight, w.out_norm_bias,
                                          {kNormLabel, "out_norm", "out_norm"}));
    return ConformerBlockOutputs{out->tensor,  ff1->tensor,  attended->tensor, conv->glu,
                                 conv->dw,     conv->after_conv, ff2->tensor};
}

}  // namespace vestral::nn
