#include "nn/transformer.h"

#include <cmath>

#include "nn/attention.h"
#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

struct Heads {
    ggml_tensor* q;
    ggml_tensor* k;
    ggml_tensor* v;
};

ggml_tensor* flash_attention(GraphBuilder& b, const Heads& h, ggml_tensor* mask, const HeadShape& shape) {
    ggml_tensor* mask16 = mask ? b.cast(mask, "ggml_cast(attn_flash_mask)") : nullptr;
    return flash_attention_merged(b, h.q, h.k, h.v, mask16, shape, "ggml_flash_attn_ext(attn)", "ggml_reshape_2d(attn_flash_merge)");
}

ggml_tensor* composed_attention(GraphBuilder& b, const Heads& h, ggml_tensor* mask, float scale, const HeadShape& shape) {
    ggml_tensor* scores = b.mul_mat(h.k, h.q, "ggml_mul_mat(attn_scores)");
    ggml_tensor* masked = mask ? b.add(scores, mask, "ggml_add(attn_mask)") : scores;
    ggml_tensor* probs = b.soft_max_ext(masked, nullptr, scale, 0.0f, "ggml_soft_max_ext(attn_probs)");
    return merge_attention_values(b, h.v, probs, shape,
                                  {"ggml_permute(attn_v_t)", "ggml_cont(attn_v_t)", "ggml_mul_mat(attn_context)",
                                   "ggml_permute(attn_merge)", "ggml_cont(attn_merge)", "ggml_reshape_2d(attn_merge)"});
}

}  // namespace

ggml_tensor* transformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* mask, const TransformerBlockConfig& c,
                               const TransformerBlockWeights& w) {
    const HeadShape shape{c.head_dim, c.n_heads, c.n_frames};
    ggml_tensor* h = layer_norm(b, x, c.norm_eps, w.attn_norm_weight, w.attn_norm_bias, {"ggml_norm(layer_norm)", "attn_norm", "attn_norm"});
    ggml_tensor* q = linear(b, h, w.q_weight, w.q_bias, "attn_q");
    ggml_tensor* k = linear_optional_bias(b, h, {w.k_weight, w.k_bias, false, "attn_k", "attn_k"});
    ggml_tensor* v = linear(b, h, w.v_weight, w.v_bias, "attn_v");

    const bool flash = use_flash_path(b.graph(), c.use_flash_attention, c.head_dim);
    // A GPU runner's flash attention reads the permuted views directly.
    const bool contiguous = !flash || b.backend_kind() == GraphBackendKind::Cpu;
    const Heads heads{split_heads(b, q, shape, contiguous, {"ggml_reshape_3d(attn_q)", "ggml_permute(attn_q)", "ggml_cont(attn_q)"}),
                      split_heads(b, k, shape, contiguous, {"ggml_reshape_3d(attn_k)", "ggml_permute(attn_k)", "ggml_cont(attn_k)"}),
                      split_heads(b, v, shape, contiguous, {"ggml_reshape_3d(attn_v)", "ggml_permute(attn_v)", "ggml_cont(attn_v)"})};
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    ggml_tensor* a = flash ? flash_attention(b, heads, mask, shape) : composed_attention(b, heads, mask, scale, shape);

    ggml_tensor* y = b.add(x, linear(b, a, w.out_weight, w.out_bias, "attn_out"), "ggml_add(attn_residual)");
    ggml_tensor* n = layer_norm(b, y, c.norm_eps, w.ffn_norm_weight, w.ffn_norm_bias, {"ggml_norm(layer_norm)", "ffn_norm", "ffn_norm"});
    return ffn(b, n, y, c.ffn_activation, std::nullopt, {"ggml_act(ffn_up)", "ggml_add(ffn_residual)", nullptr},
               {w.ffn_up_weight, w.ffn_up_bias, false, "ffn_up", "ffn_up"},
               {w.ffn_down_weight, w.ffn_down_bias, false, "ffn_down", "ffn_down"});
}

Labelled<TensorHandle> transformer_block_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* mask,
                                               const TransformerBlockConfig& config, const TransformerBlockWeights& weights) {
    GraphBuilder b(graph);
    return b.result(transformer_block(b, x, mask, config, weights));
}

}  // namespace vestral::nn
