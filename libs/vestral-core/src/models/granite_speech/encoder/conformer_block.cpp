#include "models/granite_speech/encoder/conformer_block.h"

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "nn/depthwise_time_conv.h"
#include "nn/ffn.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;

const std::array<const char*, kGraniteEncoderLayerTensors> kGraniteEncoderLayerSuffixes = {
    "ff1.pre_norm.weight",  "ff1.pre_norm.bias",   "ff1.up_proj.weight",  "ff1.up_proj.bias",   "ff1.down_proj.weight",    "ff1.down_proj.bias",
    "attn.pre_norm.weight", "attn.pre_norm.bias",  "attn.to_q.weight",    "attn.to_kv.weight",  "attn.to_out.weight",      "attn.to_out.bias",
    "attn.rel_pos_emb.weight", "conv.norm.weight", "conv.norm.bias",      "conv.up_conv.weight", "conv.up_conv.bias",      "conv.depth_conv.conv.weight",
    "conv.down_conv.weight", "conv.down_conv.bias", "ff2.pre_norm.weight", "ff2.pre_norm.bias",  "ff2.up_proj.weight",      "ff2.up_proj.bias",
    "ff2.down_proj.weight", "ff2.down_proj.bias",  "post_norm.weight",    "post_norm.bias"};

namespace {

Labelled<TensorHandle> conformer_norm(RunnerGraph& g, ggml_tensor* x, float eps, ggml_tensor* weight, ggml_tensor* bias, const char* label) {
    return nn::layer_norm_graph(g, x, eps, weight, bias, {label, label, label});
}

Labelled<TensorHandle> block_attention(RunnerGraph& g, ggml_tensor* x, const GraniteBlockInputs& in, const GraniteSpeechEncoderLayerWeights& w,
                                 const GraniteSpeechEncoderMetadata& m) {
    constexpr const char* L = "attn";
    const std::uint64_t d = m.dim_head, n = m.num_heads, a = n * d, c = m.context_size, b = in.blocks, tp = b * c, rel_rows = 2 * m.max_pos_emb + 1;
    VESTRAL_NN_STEP(y, conformer_norm(g, x, m.layer_norm_eps, w.attn_norm_weight, w.attn_norm_bias, L));
    ggml_tensor* padded = y->tensor;
    if (in.zero_pad != nullptr) {
        VESTRAL_NN_STEP(cat, nn::at(L, checked_concat(g, padded, in.zero_pad, 1)));
        padded = cat->tensor;
    }
    VESTRAL_NN_STEP(q, nn::at(L, checked_mul_mat(g, w.to_q, padded, false)));
    VESTRAL_NN_STEP(kv, nn::at(L, checked_mul_mat(g, w.to_kv, padded, false)));
    const std::uint64_t kv_row = 2 * a * sizeof(float);
    VESTRAL_NN_STEP(k_view, nn::at(L, checked_view_2d(g, kv->tensor, a, tp, kv_row, 0)));
    VESTRAL_NN_STEP(v_view, nn::at(L, checked_view_2d(g, kv->tensor, a, tp, kv_row, a * sizeof(float))));
    VESTRAL_NN_STEP(k, nn::at(L, checked_cont(g, k_view->tensor)));
    VESTRAL_NN_STEP(v, nn::at(L, checked_cont(g, v_view->tensor)));
    VESTRAL_NN_STEP(qb, nn::at(L, checked_reshape_4d(g, q->tensor, d, n, c, b)));
    VESTRAL_NN_STEP(kb, nn::at(L, checked_reshape_4d(g, k->tensor, d, n, c, b)));
    VESTRAL_NN_STEP(vb, nn::at(L, checked_reshape_4d(g, v->tensor, d, n, c, b)));
    VESTRAL_NN_STEP(qh_view, nn::at(L, checked_permute(g, qb->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(qh, nn::at(L, checked_cont(g, qh_view->tensor)));
    VESTRAL_NN_STEP(kh_view, nn::at(L, checked_permute(g, kb->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(kh, nn::at(L, checked_cont(g, kh_view->tensor)));
    VESTRAL_NN_STEP(scores, nn::at(L, checked_mul_mat(g, kh->tensor, qh->tensor, false)));  // [C keys, C queries, N, B]
    // Shaw positions: the embedding of each (query, key) distance dotted with the query.
    VESTRAL_NN_STEP(table, nn::at(L, checked_reshape_2d(g, w.rel_pos_emb, d, rel_rows)));
    VESTRAL_NN_STEP(gathered, nn::at(L, checked_get_rows(g, table->tensor, in.distances)));
    VESTRAL_NN_STEP(by_query, nn::at(L, checked_reshape_4d(g, gathered->tensor, d, c, 1, c)));
    VESTRAL_NN_STEP(qr_view, nn::at(L, checked_permute(g, qb->tensor, 0, 1, 3, 2)));
    VESTRAL_NN_STEP(qr, nn::at(L, checked_cont(g, qr_view->tensor)));
    VESTRAL_NN_STEP(pos_raw, nn::at(L, checked_mul_mat(g, by_query->tensor, qr->tensor, false)));  // [C keys, N, B, C queries]
    VESTRAL_NN_STEP(pos_view, nn::at(L, checked_permute(g, pos_raw->tensor, 0, 2, 3, 1)));
    VESTRAL_NN_STEP(pos, nn::at(L, checked_cont(g, pos_view->tensor)));
    VESTRAL_NN_STEP(s, nn::at(L, checked_add(g, scores->tensor, pos->tensor)));
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    VESTRAL_NN_STEP(probs, nn::at(L, checked_soft_max_ext(g, s->tensor, in.mask, scale, 0.0f)));
    VESTRAL_NN_STEP(vh_view, nn::at(L, checked_permute(g, vb->tensor, 1, 2, 0, 3)));
    VESTRAL_NN_STEP(vh, nn::at(L, checked_cont(g, vh_view->tensor)));
    VESTRAL_NN_STEP(o_heads, nn::at(L, checked_mul_mat(g, vh->tensor, probs->tensor, false)));  // [D, C, N, B]
    VESTRAL_NN_STEP(o_view, nn::at(L, checked_permute(g, o_heads->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(o_cont, nn::at(L, checked_cont(g, o_view->tensor)));
    VESTRAL_NN_STEP(o_rows, nn::at(L, checked_reshape_2d(g, o_cont->tensor, a, tp)));
    ggml_tensor* o = o_rows->tensor;
    if (in.frames < tp) {
        VESTRAL_NN_STEP(cropped, nn::at(L, checked_view_2d(g, o, a, in.frames, a * sizeof(float), 0)));
        o = cropped->tensor;
    }
    VESTRAL_NN_STEP(o_final, nn::at(L, checked_cont(g, o)));
    VESTRAL_NN_STEP(out, nn::linear_with_bias(g, o_final->tensor, w.to_out_weight, w.to_out_bias, L));
    return nn::at("attn_residual", checked_add(g, x, out->tensor));
}

Labelled<TensorHandle> block_conv_module(RunnerGraph& g, ggml_tensor* x, const GraniteBlockInputs& in, const GraniteSpeechEncoderLayerWeights& w,
                                   const GraniteSpeechEncoderMetadata& m) {
    constexpr const char* L = "conv";
    const std::uint64_t inner = m.conv_expansion_factor * m.hidden_dim, t = in.frames;
    VESTRAL_NN_STEP(y, conformer_norm(g, x, m.layer_norm_eps, w.conv_norm_weight, w.conv_norm_bias, L));
    VESTRAL_NN_STEP(u, nn::linear_with_bias(g, y->tensor, w.up_conv_weight, w.up_conv_bias, L));
    const std::uint64_t row = 2 * inner * sizeof(float);
    VESTRAL_NN_STEP(value_view, nn::at(L, checked_view_2d(g, u->tensor, inner, t, row, 0)));
    VESTRAL_NN_STEP(gate_view, nn::at(L, checked_view_2d(g, u->tensor, inner, t, row, inner * sizeof(float))));
    VESTRAL_NN_STEP(value, nn::at(L, checked_cont(g, value_view->tensor)));
    VESTRAL_NN_STEP(gate_cont, nn::at(L, checked_cont(g, gate_view->tensor)));
    VESTRAL_NN_STEP(gate, nn::at(L, checked_sigmoid(g, gate_cont->tensor)));
    VESTRAL_NN_STEP(glu, nn::at(L, checked_mul(g, value->tensor, gate->tensor)));
    VESTRAL_NN_STEP(dw, nn::depthwise_time_conv(g, glu->tensor, w.depth_conv, inner, m.conv_kernel_size, {L, L, L, L}));
    VESTRAL_NN_STEP(dw_cont, nn::at(L, checked_cont(g, dw->tensor)));
    VESTRAL_NN_STEP(c, nn::at(L, checked_reshape_2d(g, dw_cont->tensor, inner, t)));
    VESTRAL_NN_STEP(scaled, nn::at(L, checked_mul(g, c->tensor, w.batch_norm.scale)));
    VESTRAL_NN_STEP(shifted, nn::at(L, checked_add(g, scaled->tensor, w.batch_norm.shift)));
    VESTRAL_NN_STEP(act, nn::at(L, checked_silu(g, shifted->tensor)));
    VESTRAL_NN_STEP(down, nn::linear_with_bias(g, act->tensor, w.down_conv_weight, w.down_conv_bias, L));
    return nn::at("conv_residual", checked_add(g, x, down->tensor));
}

}  // namespace

Labelled<TensorHandle> granite_conformer_block(RunnerGraph& g, ggml_tensor* x, const GraniteBlockInputs& in, const GraniteSpeechEncoderLayerWeights& w,
                                               const GraniteSpeechEncoderMetadata& m) {
    const float eps = m.layer_norm_eps;
    VESTRAL_NN_STEP(ff1, nn::granite_ffn_half_step(g, x, eps, {w.ff1_norm_weight, w.ff1_norm_bias, w.ff1_up_weight, w.ff1_up_bias, w.ff1_down_weight,
                                                               w.ff1_down_bias}, "ff1"));
    VESTRAL_NN_STEP(attended, block_attention(g, ff1->tensor, in, w, m));
    VESTRAL_NN_STEP(conv, block_conv_module(g, attended->tensor, in, w, m));
    VESTRAL_NN_STEP(ff2, nn::granite_ffn_half_step(g, conv->tensor, eps, {w.ff2_norm_weight, w.ff2_norm_bias, w.ff2_up_weight, w.ff2_up_bias,
                                                                          w.ff2_down_weight, w.ff2_down_bias}, "ff2"));
    return conformer_norm(g, ff2->tensor, eps, w.post_norm_weight, w.post_norm_bias, "post_norm");
}

}  // namespace vestral::models::granite_speech
