#include "ggml_runtime/checked_ops/blocks.h"

#include "common/assert.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/attention.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"

namespace vestral::ggml_runtime {

namespace {

Labelled<TensorHandle> at(const char* label, CheckedTensor r) {
    if (!r) return std::unexpected(LabelledGraphError{label, std::move(r.error())});
    return *r;
}

#define VESTRAL_STEP(var, expr)      \
    auto var = (expr);               \
    if (!var) return std::unexpected(std::move(var.error()))

Labelled<TensorHandle> fused_path(RunnerGraph& g, const RelPosAttentionInputs& in, const std::array<const char*, 14>& l) {
    VESTRAL_STEP(q_u, at(l[2], checked_cont(g, in.q_u)));
    VESTRAL_STEP(q_v, at(l[3], checked_cont(g, in.q_v)));
    VESTRAL_STEP(k, at(l[0], checked_cont(g, in.k)));
    VESTRAL_STEP(r, at(l[1], checked_cont(g, in.r)));
    VESTRAL_STEP(v, at(l[4], checked_cont(g, in.v)));
    VESTRAL_STEP(attn, at(l[12], checked_flash_attn_rel_pos(g, q_u->tensor, q_v->tensor, k->tensor, r->tensor,
                                                            v->tensor, in.mask, in.scale)));
    uint64_t width;
    if (__builtin_mul_overflow(in.head_shape.heads, in.head_shape.head_dim, &width)) width = 0;  // refused by the reshape
    return at(l[13], checked_reshape_2d(g, attn->tensor, width, in.head_shape.tokens));
}

Labelled<TensorHandle> decomposed_path(RunnerGraph& g, const RelPosAttentionInputs& in,
                                       const std::array<const char*, 14>& l, const std::array<const char*, 6>& merge) {
    const HeadShape& hs = in.head_shape;
    VESTRAL_STEP(k, at(l[0], checked_cont(g, in.k)));
    VESTRAL_STEP(ac, at(l[5], checked_mul_mat(g, k->tensor, in.q_u, false)));
    VESTRAL_STEP(r, at(l[1], checked_cont(g, in.r)));
    VESTRAL_STEP(bd_raw, at(l[6], checked_mul_mat(g, r->tensor, in.q_v, false)));
    VESTRAL_STEP(bd, at(l[7], checked_view_3d(g, bd_raw->tensor, hs.tokens, hs.tokens, hs.heads, in.shift_row_stride,
                                              in.shift_layer_stride, in.shift_offset)));
    VESTRAL_STEP(scores, at(l[8], checked_add(g, ac->tensor, bd->tensor)));
    VESTRAL_STEP(scaled, at(l[9], checked_scale(g, scores->tensor, in.scale)));
    ggml_tensor* logits = scaled->tensor;
    if (in.mask != nullptr) {
        VESTRAL_STEP(masked, at(l[10], checked_add(g, logits, in.mask)));
        logits = masked->tensor;
    }
    VESTRAL_STEP(probs, at(l[11], checked_soft_max(g, logits)));
    return merge_attention_values(g, in.v, probs->tensor, hs, merge);
}

}  // namespace

Labelled<TensorHandle> relative_position_attention(RunnerGraph& graph, const RelPosAttentionInputs& in,
                                                   const std::array<const char*, 14>& labels,
                                                   const std::array<const char*, 6>& merge_labels) {
    if (graph.backend_kind == GraphBackendKind::Cpu) return fused_path(graph, in, labels);
    return decomposed_path(graph, in, labels, merge_labels);
}

Labelled<TensorHandle> layer_norm_graph(RunnerGraph& graph, ggml_tensor* x, float epsilon, ggml_tensor* weight,
                                        ggml_tensor* bias, const std::array<const char*, 3>& labels) {
    VESTRAL_STEP(normed, at(labels[0], checked_norm(graph, x, epsilon)));
    VESTRAL_STEP(scaled, at(labels[1], checked_mul(graph, normed->tensor, weight)));
    return at(labels[2], checked_add(graph, scaled->tensor, bias));
}

Labelled<TensorHandle> ffn_graph_cpu_linear(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* residual,
                                            uint8_t activation, std::optional<float> residual_scale,
                                            const FfnLabels& labels, const Projection& first, const Projection& second) {
    VESTRAL_ASSERT(!residual_scale || labels.scale != nullptr, "scale step required");
    VESTRAL_STEP(up, at(first.label, checked_mul_mat(graph, first.weight, x, false)));
    VESTRAL_STEP(up_b, at(first.label, checked_add(graph, up->tensor, first.bias)));
    CheckedTensor act = activation == 1   ? checked_gelu_erf(graph, up_b->tensor)
                        : activation == 2 ? checked_relu(graph, up_b->tensor)
                        : activation == 3 ? checked_silu(graph, up_b->tensor)
                                          : checked_gelu(graph, up_b->tensor);
    VESTRAL_STEP(activated, at(labels.activation, std::move(act)));
    VESTRAL_STEP(down, at(second.label, checked_mul_mat(graph, second.weight, activated->tensor, false)));
    VESTRAL_STEP(out, at(second.label, checked_add(graph, down->tensor, second.bias)));
    ggml_tensor* result = out->tensor;
    if (residual_scale) {
        VESTRAL_STEP(scaled, at(labels.scale, checked_scale(graph, result, *residual_scale)));
        result = scaled->tensor;
    }
    return at(labels.residual, checked_add(graph, result, residual));
}

Labelled<TensorHandle> granite_ffn_half_step(RunnerGraph& graph, ggml_tensor* x, float epsilon,
                                             const GraniteFfnWeights& w, const char* step_label) {
    VESTRAL_STEP(normed, layer_norm_graph(graph, x, epsilon, w.norm_weight, w.norm_bias,
                                          {step_label, step_label, step_label}));
    return ffn_graph_cpu_linear(graph, normed->tensor, x, 3, 0.5f, {step_label, step_label, step_label},
                                {w.up_weight, w.up_bias, step_label}, {w.down_weight, w.down_bias, step_label});
}

#undef VESTRAL_STEP

}  // namespace vestral::ggml_runtime
