#include "models/firered_aed/encoder/conformer_block.h"

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/blocks.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "nn/depthwise_time_conv.h"
#include "nn/ffn.h"
#include "nn/norm.h"

namespace vestral::models::firered_aed {

using namespace ggml_runtime;
using nn::at;

namespace {

constexpr float kBlockNormEps = 1e-5f;
constexpr const char* kBlockNormLabel = "ggml_norm(layer_norm)";

Labelled<TensorHandle> norm(RunnerGraph& g, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, const char* label) {
    return nn::layer_norm_graph(g, x, kBlockNormEps, weight, bias, {kBlockNormLabel, label, label});
}

nn::HalfStepLabels half_step_labels(bool first) {
    if (first) {
        return {{kBlockNormLabel, "ffn1_norm", "ffn1_norm"}, {"ggml_silu(ffn1)", "ggml_add(ffn1_residual)", "ggml_scale(ffn1_half)"}, "ggml_mul_mat(ffn1_up)",
                "ggml_add(ffn1_up_bias)", "ggml_mul_mat(ffn1_down)", "ggml_add(ffn1_down_bias)"};
    }
    return {{kBlockNormLabel, "ffn2_norm", "ffn2_norm"}, {"ggml_silu(ffn2)", "ggml_add(ffn2_residual)", "ggml_scale(ffn2_half)"}, "ggml_mul_mat(ffn2_up)",
            "ggml_add(ffn2_up_bias)", "ggml_mul_mat(ffn2_down)", "ggml_add(ffn2_down_bias)"};
}

Labelled<TensorHandle> attention(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask, const FireRedBlockShape& s,
                                 const FireRedConformerLayerWeights& w) {
    const std::uint64_t t = s.frames;
    VESTRAL_NN_STEP(q_in, norm(g, x, w.norm_q_weight, w.norm_q_bias, "attn_norm_q"));
    VESTRAL_NN_STEP(k_in, norm(g, x, w.norm_k_weight, w.norm_k_bias, "attn_norm_k"));
    VESTRAL_NN_STEP(v_in, norm(g, x, w.norm_v_weight, w.norm_v_bias, "attn_norm_v"));
    VESTRAL_NN_STEP(q, at("ggml_mul_mat(attn_q)", checked_mul_mat(g, w.q_weight, q_in->tensor, false)));
    VESTRAL_NN_STEP(k, at("ggml_mul_mat(attn_k)", checked_mul_mat(g, w.k_weight, k_in->tensor, false)));
    VESTRAL_NN_STEP(v, at("ggml_mul_mat(attn_v)", checked_mul_mat(g, w.v_weight, v_in->tensor, false)));
    VESTRAL_NN_STEP(r, at("ggml_mul_mat(attn_pos)", checked_mul_mat(g, w.pos_weight, positions, false)));
    VESTRAL_NN_STEP(u, at("ggml_reshape_1d(attn_pos_bias_u)", checked_reshape_1d(g, w.pos_bias_u, s.d_model)));
    VESTRAL_NN_STEP(q_u, at("ggml_add(attn_pos_bias_u)", checked_add(g, q->tensor, u->tensor)));
    VESTRAL_NN_STEP(bv, at("ggml_reshape_1d(attn_pos_bias_v)", checked_reshape_1d(g, w.pos_bias_v, s.d_model)));
    VESTRAL_NN_STEP(q_v, at("ggml_add(attn_pos_bias_v)", checked_add(g, q->tensor, bv->tensor)));
    auto split = [&](ggml_tensor* y, std::uint64_t length, const char* reshape, const char* permute, const char* cont) {
        return reshape_3d_permute(g, y, s.head_dim, s.n_heads, length, {0, 2, 1, 3}, false, {reshape, permute, cont});
    };
    VESTRAL_NN_STEP(qu_h, split(q_u->tensor, t, "ggml_reshape_3d(attn_q_u)", "ggml_permute(attn_q_u)", "ggml_cont(attn_q_u)"));
    VESTRAL_NN_STEP(qv_h, split(q_v->tensor, t, "ggml_reshape_3d(attn_q_v)", "ggml_permute(attn_q_v)", "ggml_cont(attn_q_v)"));
    VESTRAL_NN_STEP(k_h, split(k->tensor, t, "ggml_reshape_3d(attn_k)", "ggml_permute(attn_k)", "ggml_cont(attn_k)"));
    VESTRAL_NN_STEP(r_h, split(r->tensor, 2 * t - 1, "ggml_reshape_3d(attn_r)", "ggml_permute(attn_r)", "ggml_cont(attn_r)"));
    VESTRAL_NN_STEP(v_h, split(v->tensor, t, "ggml_reshape_3d(attn_v)", "ggml_permute(attn_v)", "ggml_cont(attn_v)"));
    // The relative shift reads raw score column (T − 1) − i + j for query i and key j.
    const RelPosAttentionInputs in{qu_h->tensor,
                                   qv_h->tensor,
                                   k_h->tensor,
                                   r_h->tensor,
                                   v_h->tensor,
                                   mask,
                                   {s.head_dim, s.n_heads, t},
                                   (2 * t - 2) * sizeof(float),
                                   (2 * t - 1) * t * sizeof(float),
                                   (t - 1) * sizeof(float),
                                   1.0f / std::sqrt(static_cast<float>(s.head_dim))};
    VESTRAL_NN_STEP(context, relative_position_attention(g, in, kRelPosStepLabels, kRelPosMergeLabels));
    VESTRAL_NN_STEP(o, at("ggml_mul_mat(attn_out)", checked_mul_mat(g, w.out_weight, context->tensor, false)));
    return at("ggml_add(attn_residual)", checked_add(g, x, o->tensor));
}

Labelled<TensorHandle> conv_module(RunnerGraph& g, ggml_tensor* x, const FireRedBlockShape& s, const FireRedConformerLayerWeights& w) {
    const std::uint64_t wide = 2 * s.d_model, row_bytes = 2 * wide * sizeof(float);
    VESTRAL_NN_STEP(c, norm(g, x, w.conv_norm_weight, w.conv_norm_bias, "conv_norm"));
    VESTRAL_NN_STEP(a, at("ggml_mul_mat(conv_pw1)", checked_mul_mat(g, w.conv_pw1_weight, c->tensor, false)));
    VESTRAL_NN_STEP(main_half, at("ggml_view_2d(conv_main)", checked_view_2d(g, a->tensor, wide, s.frames, row_bytes, 0)));
    VESTRAL_NN_STEP(gate, at("ggml_view_2d(conv_gate)", checked_view_2d(g, a->tensor, wide, s.frames, row_bytes, wide * sizeof(float))));
    VESTRAL_NN_STEP(sig, at("ggml_sigmoid(conv_gate)", checked_sigmoid(g, gate->tensor)));
    VESTRAL_NN_STEP(glu, at("ggml_mul(conv_glu)", checked_mul(g, main_half->tensor, sig->tensor)));
    VESTRAL_NN_STEP(dw, nn::depthwise_time_conv(g, glu->tensor, w.conv_dw_weight, wide, s.conv_kernel,
                                                {"ggml_reshape_4d(conv_dw_weight)", "ggml_transpose(conv_glu)", "ggml_conv_2d_dw(conv_dw)",
                                                 "ggml_permute(conv_dw_out)"}));
    VESTRAL_NN_STEP(flat, at("ggml_reshape_2d(conv_dw_out)", checked_reshape_2d(g, dw->tensor, wide, s.frames)));
    VESTRAL_NN_STEP(ln, norm(g, flat->tensor, w.conv_ln_weight, w.conv_ln_bias, "conv_ln"));
    VESTRAL_NN_STEP(act, at("ggml_silu(conv_dw)", checked_silu(g, ln->tensor)));
    VESTRAL_NN_STEP(y, at("ggml_mul_mat(conv_pw2)", checked_mul_mat(g, w.conv_pw2_weight, act->tensor, false)));
    return at("ggml_add(conv_residual)", checked_add(g, x, y->tensor));
}

}  // namespace

Labelled<TensorHandle> firered_conformer_block_graph(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* key_mask,
                                                     const FireRedBlockShape& s, const FireRedConformerLayerWeights& w) {
    nn::GraphBuilder b1(g);
    VESTRAL_NN_STEP(ff1, b1.result(nn::ffn_half_step(b1, x, kBlockNormEps, 0.5f,
                                           {w.ffn1_norm_weight, w.ffn1_norm_bias, w.ffn1_up_weight, w.ffn1_up_bias, w.ffn1_down_weight, w.ffn1_down_bias},
                                           half_step_labels(true))));
    VESTRAL_NN_STEP(attended, attention(g, ff1->tensor, positions, key_mask, s, w));
    VESTRAL_NN_STEP(conv, conv_module(g, attended->tensor, s, w));
    nn::GraphBuilder b2(g);
    VESTRAL_NN_STEP(ff2, b2.result(nn::ffn_half_step(b2, conv->tensor, kBlockNormEps, 0.5f,
                                           {w.ffn2_norm_weight, w.ffn2_norm_bias, w.ffn2_up_weight, w.ffn2_up_bias, w.ffn2_down_weight, w.ffn2_down_bias},
                                           half_step_labels(false))));
    return norm(g, ff2->tensor, w.out_norm_weight, w.out_norm_bias, "out_norm");
}

}  // namespace vestral::models::firered_aed
