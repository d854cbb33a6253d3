/*
 * Builds a pre-norm encoder layer as graph nodes: normalise, project to query, key and value,
 * attend, add the input back, then run the feed-forward part on the normalised sum. The overloads
 * share one body and differ only in the labels and taps they accept. The attention path is chosen
 * before the heads are split, because it decides the memory layout the heads need.
 */
#include "nn/transformer.h"

#include "nn/norm.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

// Filled by position, so the entries must follow the field order of TransformerBlockLabels. The
// closing pair of false values gives flash attention contiguous heads on the CPU and builds the
// attention residual as x + output.
constexpr TransformerBlockLabels kLabels{
    {"ggml_norm(layer_norm)", "attn_norm", "attn_norm"},
    {{{"attn_q", "attn_q"}, {"attn_k", "attn_k"}, {"attn_v", "attn_v"}, {"attn_out", "attn_out"}}},
    {{{"ggml_reshape_3d(attn_q)", "ggml_permute(attn_q)", "ggml_cont(attn_q)"},
      {"ggml_reshape_3d(attn_k)", "ggml_permute(attn_k)", "ggml_cont(attn_k)"},
      {"ggml_reshape_3d(attn_v)", "ggml_permute(attn_v)", "ggml_cont(attn_v)"}}},
    {"ggml_flash_attn_ext(attn)", "ggml_reshape_2d(attn_flash_merge)",
     {"ggml_mul_mat(attn_scores)", "ggml_soft_max_ext(attn_probs)",
      {"ggml_permute(attn_v_t)", "ggml_cont(attn_v_t)", "ggml_mul_mat(attn_context)", "ggml_permute(attn_merge)", "ggml_cont(attn_merge)",
       "ggml_reshape_2d(attn_merge)"},
      nullptr, nullptr, "ggml_add(attn_mask)"}},
    {"ggml_norm(layer_norm)", "ffn_norm", "ffn_norm"},
    {{{"ffn_up", "ffn_up"}, {"ffn_down", "ffn_down"}}},
    {"ggml_act(ffn_up)", "ggml_add(ffn_residual)", nullptr},
    false,
    false};

FfnProjection projection(ggml_tensor* weight, ggml_tensor* bias, const ProjectionLabels& labels) {
    return {weight, bias, false, labels[0], labels[1]};
}

}  // namespace

ggml_tensor* transformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* mask, const TransformerBlockConfig& c,
                               const TransformerBlockWeights& w) {
    return transformer_block(b, x, mask, c, w, kLabels);
}

ggml_tensor* transformer_block(GraphBuilder& b, ggml_tensor* x, ggml_tensor* mask, const TransformerBlockConfig& c,
                               const TransformerBlockWeights& w, const TransformerBlockLabels& l, TransformerBlockTaps* taps) {
    const HeadShape shape{c.head_dim, c.n_heads, c.n_frames};
    ggml_tensor* h = layer_norm(b, x, c.norm_eps, w.attn_norm_weight, w.attn_norm_bias, l.attn_norm);
    ggml_tensor* q = linear(b, h, projection(w.q_weight, w.q_bias, l.projections[0]));
    // The key goes through the optional-bias variant because k_bias may be null; query and value
    // use the plain one.
    ggml_tensor* k = linear_optional_bias(b, h, projection(w.k_weight, w.k_bias, l.projections[1]));
    ggml_tensor* v = linear(b, h, projection(w.v_weight, w.v_bias, l.projections[2]));
    // Taken before the heads are split, so the traced query still has its projected shape.
    if (taps != nullptr) *taps = {h, q};

    const bool flash = use_flash_path(b.graph(), c.use_flash_attention, c.head_dim);
    // A GPU runner's flash attention reads the permuted views directly.
    const bool contiguous = !flash || (!l.flash_heads_as_views && b.backend_kind() == GraphBackendKind::Cpu);
    // Softmax attention gets contiguous heads on every backend. Flash attention gets them only on
    // the CPU, and not even there when flash_heads_as_views is set.
    ggml_tensor* qh = split_heads(b, q, shape, contiguous, l.heads[0]);
    ggml_tensor* kh = split_heads(b, k, shape, contiguous, l.heads[1]);
    ggml_tensor* vh = split_heads(b, v, shape, contiguous, l.heads[2]);
    ggml_tensor* a = flash ? flash_attention_merged(b, qh, kh, vh, mask ? b.cast(mask, "ggml_cast(attn_flash_mask)") : nullptr, shape,
                                                    l.attention.flash, l.attention.flash_merge)
                           : softmax_attention(b, qh, kh, vh, mask, shape, l.attention.softmax);

    ggml_tensor* o = linear(b, a, projection(w.out_weight, w.out_bias, l.projections[3]));
    // The sum is the same either way; only the operand order of the node changes.
    ggml_tensor* y = l.residual_last ? b.add(o, x, "ggml_add(attn_residual)") : b.add(x, o, "ggml_add(attn_residual)");
    ggml_tensor* n = layer_norm(b, y, c.norm_eps, w.ffn_norm_weight, w.ffn_norm_bias, l.ffn_norm);
    // The feed-forward part reads the normalised n, while its residual is y, the sum before that
    // norm.
    return ffn(b, n, y, c.ffn_activation, std::nullopt, l.ffn, projection(w.ffn_up_weight, w.ffn_up_bias, l.ffn_projections[0]),
               projection(w.ffn_down_weight, w.ffn_down_bias, l.ffn_projections[1]));
}

Labelled<TensorHandle> transformer_block_graph(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* mask,
                                               const TransformerBlockConfig& config, const TransformerBlockWeights& weights) {
    GraphBuilder b(graph);
    return b.result(transformer_block(b, x, mask, config, weights));
}

}  // namespace vestral::nn
