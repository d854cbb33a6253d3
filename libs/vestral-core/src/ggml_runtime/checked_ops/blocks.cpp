#include "ggml_runtime/checked_ops/blocks.h"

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

#undef VESTRAL_STEP

}  // namespace vestral::ggml_runtime
