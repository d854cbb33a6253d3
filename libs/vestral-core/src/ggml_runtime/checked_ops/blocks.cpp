/*
 * Builds relative-position attention either as one fused node or as a chain of products, sum,
 * scale and softmax. The overload taking a graph wraps the other in a GraphBuilder of its own. No
 * step tests the one before it; the outcome is read once, through the builder's result.
 */
#include "ggml_runtime/checked_ops/blocks.h"

#include "ggml_runtime/graph_builder.h"

namespace vestral::ggml_runtime {

namespace {

// The five copies give the fused operation the tightly packed rows it demands. The shift strides
// and offset are not read on this route.
ggml_tensor* fused_path(GraphBuilder& b, const RelPosAttentionInputs& in, const std::array<const char*, 14>& l) {
    ggml_tensor* q_u = b.cont(in.q_u, l[2]);
    ggml_tensor* q_v = b.cont(in.q_v, l[3]);
    ggml_tensor* k = b.cont(in.k, l[0]);
    ggml_tensor* r = b.cont(in.r, l[1]);
    ggml_tensor* v = b.cont(in.v, l[4]);
    ggml_tensor* attn = b.flash_attn_rel_pos(q_u, q_v, k, r, v, in.mask, in.scale, l[12]);
    uint64_t width;
    if (__builtin_mul_overflow(in.head_shape.heads, in.head_shape.head_dim, &width)) width = 0;  // refused by the reshape
    return b.reshape_2d(attn, width, in.head_shape.tokens, l[13]);
}

ggml_tensor* decomposed_path(GraphBuilder& b, const RelPosAttentionInputs& in, const std::array<const char*, 14>& l,
                             const std::array<const char*, 6>& merge) {
    const HeadShape& hs = in.head_shape;
    // The product puts keys on axis 0, the axis that soft_max later normalizes over.
    ggml_tensor* ac = b.mul_mat(b.cont(in.k, l[0]), in.q_u, l[5]);
    ggml_tensor* bd = b.mul_mat(b.cont(in.r, l[1]), in.q_v, l[6]);
    if (in.relative_shift) {
        // Realigns the scores without copying. If rows hold 5 floats (20 bytes) and the caller
        // gives a row stride of 16 and an offset of 8, rows 0, 1 and 2 start at columns 2, 1 and
        // 0.
        bd = b.view_3d(bd, hs.tokens, hs.tokens, hs.heads, in.shift_row_stride, in.shift_layer_stride, in.shift_offset, l[7]);
    }
    ggml_tensor* logits = b.scale(b.add(ac, bd, l[8]), in.scale, l[9]);
    // Added after scaling, so the mask values themselves stay unscaled.
    if (in.mask != nullptr) logits = b.add(logits, in.mask, l[10]);
    return merge_attention_values(b, in.v, b.soft_max(logits, l[11]), hs, merge);
}

}  // namespace

ggml_tensor* relative_position_attention(GraphBuilder& b, const RelPosAttentionInputs& in,
                                         const std::array<const char*, 14>& labels,
                                         const std::array<const char*, 6>& merge_labels) {
    // All three conditions are needed: unshifted scores must take the composed route, which is the
    // one that can use them as they are.
    if (in.fused_on_cpu && in.relative_shift && b.backend_kind() == GraphBackendKind::Cpu) return fused_path(b, in, labels);
    return decomposed_path(b, in, labels, merge_labels);
}

Labelled<TensorHandle> relative_position_attention(RunnerGraph& graph, const RelPosAttentionInputs& in,
                                                   const std::array<const char*, 14>& labels,
                                                   const std::array<const char*, 6>& merge_labels) {
    GraphBuilder b(graph);
    return b.result(relative_position_attention(b, in, labels, merge_labels));
}

}  // namespace vestral::ggml_runtime
