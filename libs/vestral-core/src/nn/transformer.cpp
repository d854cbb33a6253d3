#include "nn/transformer.h"

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "nn/encoder_attention.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

struct Heads {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

Labelled<TensorHandle> flash_attention(RunnerGraph& g, const Heads& h, ggml_tensor* mask, const HeadShape& shape) {
    VESTRAL_NN_STEP(mask16, at("ggml_cast(attn_flash_mask)", checked_cast(g, mask)));
    return flash_attention_merged(g, h.q, h.k, h.v, mask16->tensor, shape, "ggml_flash_attn_ext(attn)",
                                  "ggml_reshape_2d(attn_flash_merge)");
}

Labelled<TensorHandle> composed_attention(RunnerGraph& g, const Heads& h, ggml_tensor* mask, float scale,
                                          const HeadShape& shape) {
    VESTRAL_NN_STEP(scores, at("ggml_mul_mat(attn_scores)", checked_mul_mat(g, h.k, h.q, false)));
    VESTRAL_NN_STEP(masked, at("ggml_add(attn_mask)", checked_add(g, scores->tensor, mask)));
    VESTRAL_NN_STEP(probs, at("ggml_soft_max_ext(attn_probs)",
                              checked_soft_max_ext(g, masked->tensor, nullptr, scale, 0.0f)));
    return merge_attention_values(g, h.v, probs->tensor, shape,
                                  {"ggml_permute(attn_v_t)", "ggml_cont(attn_v_t)", "ggml_mul_mat(attn_context)",
                                   "ggml_permute(attn_merge)", "ggml_cont(attn_merge)", "ggml_reshape_2d(attn_merge)"});
}

}  // namespace

Labelled<TensorHandle> labelled_linear_graph(RunnerGraph& graph, ggml_tensor* weight, ggml_tensor* x,
                                             ggml_tensor* bias, const char* label) {
    return linear_with_bias(graph, x, weight, bias, label);
}

Labelled<TensorHandle> transformer_block_graph(RunnerGraph& g, ggml_tensor* x, ggml_tensor* mask,
                                               const TransformerBlockConfig& c, const TransformerBlockWeights& w) {
    const HeadShape shape{c.head_dim, c.n_heads, c.n_frames};
    VESTRAL_NN_STEP(h, layer_norm_graph(g, x, c.norm_eps, w.attn_norm_weight, w.attn_norm_bias,
                                        {"ggml_norm(layer_norm)", "attn_norm", "attn_norm"}));
    VESTRAL_NN_STEP(q, linear_with_bias(g, h->tensor, w.q_weight, w.q_bias, "attn_q"));
    VESTRAL_NN_STEP(k, linear_with_bias(g, h->tensor, w.k_weight, w.k_bias, "attn_k"));
    VESTRAL_NN_STEP(v, linear_with_bias(g, h->tensor, w.v_weight, w.v_bias, "attn_v"));

    const bool flash = use_flash_path(g, c.use_flash_attention, c.head_dim);
    // A GPU runner's flash attention reads the permuted views directly.
    const bool contiguous = !flash || g.backend_kind == GraphBackendKind::Cpu;
    auto split = [&](ggml_tensor* t, const char* reshape, const char* permute, const char* cont) {
        return reshape_3d_permute(g, t, c.head_dim, c.n_heads, c.n_frames, {0, 2, 1, 3}, contiguous,
                                  {reshape, permute, cont});
    };
    VESTRAL_NN_STEP(qh, split(q->tensor, "ggml_reshape_3d(attn_q)", "ggml_permute(attn_q)", "ggml_cont(attn_q)"));
    VESTRAL_NN_STEP(kh, split(k->tensor, "ggml_reshape_3d(attn_k)", "ggml_permute(attn_k)", "ggml_cont(attn_k)"));
    VESTRAL_NN_STEP(vh, split(v->tensor, "ggml_reshape_3d(attn_v)", "ggml_permute(attn_v)", "ggml_cont(attn_v)"));
    const Heads heads{qh->tensor, kh->tensor, vh->tensor};
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    VESTRAL_NN_STEP(a, flash ? flash_attention(g, heads, mask, shape) : composed_attention(g, heads, mask, scale, shape));

    VESTRAL_NN_STEP(o, labelled_linear_graph(g, w.out_weight, a->tensor, w.out_bias, "attn_out"));
    VESTRAL_NN_STEP(y, at("ggml_add(attn_residual)", checked_add(g, x, o->tensor)));
    VESTRAL_NN_STEP(n, layer_norm_graph(g, y->tensor, c.norm_eps, w.ffn_norm_weight, w.ffn_norm_bias,
                                        {"ggml_norm(layer_norm)", "ffn_norm", "ffn_norm"}));
    return ffn_graph(g, n->tensor, y->tensor, c.ffn_activation, std::nullopt,
                     {"ggml_act(ffn_up)", "ggml_add(ffn_residual)", nullptr},
                     {w.ffn_up_weight, w.ffn_up_bias, false, "ggml_mul_mat(ffn_up)", "ggml_add(ffn_up_bias)"},
                     {w.ffn_down_weight, w.ffn_down_bias, false, "ggml_mul_mat(ffn_down)", "ggml_add(ffn_down_bias)"});
}

}  // namespace vestral::nn
