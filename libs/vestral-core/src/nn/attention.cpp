/*
 * Builds attention out of graph steps in two layers. The lower one takes operands already split
 * into heads and runs either the flash operation or an explicit softmax; the upper one projects x
 * and y, splits the results into heads and goes straight to the softmax path. Everything is added
 * to one GraphBuilder, which also holds failures, so the steps here run on without testing it.
 */
#include "nn/attention.h"

#include <cmath>
#include <utility>

#include "ggml_runtime/checked_ops/attention.h"
#include "nn/linear.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

float head_scale(uint64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

// Projection `i` of x split into heads of `tokens` rows.
ggml_tensor* projected_heads(GraphBuilder& b, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, uint64_t tokens,
                             const ProjectedAttentionShape& s, const ProjectedAttentionLabels& l, std::size_t i) {
    ggml_tensor* y = linear(b, x, {weight, bias, s.prefer_f32, l.projections[i], l.projections[i]});
    const HeadShape shape{s.heads.head_dim, s.heads.heads, tokens};
    const bool copy = l.heads[i][2] != nullptr;
    return s.batches ? split_heads_batched(b, y, shape, *s.batches, copy, l.heads[i]) : split_heads(b, y, shape, copy, l.heads[i]);
}

}  // namespace

bool use_flash_path(const RunnerGraph& graph, bool asked, uint64_t head_dim) {
    return asked && flash_attn_head_dim_supported(graph, head_dim);
}

ggml_tensor* split_heads(GraphBuilder& b, ggml_tensor* x, const HeadShape& s, bool contiguous,
                         const HeadSplitLabels& labels) {
    // Width 512 with 8 heads becomes [64, 8, T], then [64, T, 8]: the heads must be split off next
    // to the width, where their values lie together, before the permute moves them outward.
    return reshape_3d_permute(b, x, s.head_dim, s.heads, s.tokens, {0, 2, 1, 3}, contiguous, labels);
}

ggml_tensor* split_heads_batched(GraphBuilder& b, ggml_tensor* x, const HeadShape& s, uint64_t batches, bool contiguous,
                                 const HeadSplitLabels& labels) {
    ggml_tensor* heads = b.permute(b.reshape_4d(x, s.head_dim, s.heads, s.tokens, batches, labels[0]), 0, 2, 1, 3, labels[1]);
    // The permute only changes strides; the copy is for callers whose next step needs the values
    // laid out in order.
    return contiguous ? b.cont(heads, labels[2]) : heads;
}

ggml_tensor* flash_attention_merged(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                    const HeadShape& shape, const char* attention_label, const char* merge_label) {
    // The flash operation returns [head_dim, heads, T], so the heads already lie side by side and
    // a reshape merges them without a permute.
    ggml_tensor* attn = b.flash_attn_ext(q, k, v, mask, head_scale(shape.head_dim), attention_label);
    uint64_t width;
    if (__builtin_mul_overflow(shape.head_dim, shape.heads, &width)) width = 0;  // refused by the reshape
    return b.reshape_2d(attn, width, shape.tokens, merge_label);
}

ggml_tensor* softmax_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               const HeadShape& shape, const SoftmaxAttentionLabels& labels, const ValueMerge& merge) {
    ggml_tensor* scores = b.mul_mat(k, q, labels.scores, merge.f32_products);
    float scale = head_scale(shape.head_dim);
    // The exchange leaves 1 for the softmax, or the scores would be scaled twice: with a head
    // width of 64 they are multiplied by 0.125 here and by 1 there.
    if (labels.scale != nullptr) scores = b.scale(scores, std::exchange(scale, 1.0f), labels.scale);
    if (labels.scores_copy != nullptr) scores = b.cont(scores, labels.scores_copy);
    // The mask is handed over in the same way and replaced by null, so the softmax does not add it
    // again.
    if (labels.mask_add != nullptr && mask != nullptr) scores = b.add(scores, std::exchange(mask, nullptr), labels.mask_add);
    ggml_tensor* probs = b.soft_max_ext(scores, mask, scale, 0.0f, labels.softmax);
    return merge_attention_values(b, v, probs, shape, labels.merge, merge);
}

ggml_tensor* key_value_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                                 const KeyValueAttentionLabels& l, bool f16_accumulate_f32) {
    auto accumulate = [&](const ggml_tensor* lhs, const ggml_tensor* rhs) {
        return f16_accumulate_f32 && lhs->type == GGML_TYPE_F16 && b.graph().f16_products_accumulate_f32 && rhs->type == GGML_TYPE_F32;
    };
    // The product repeats k over the heads of q in groups: with 8 query heads and 2 key heads,
    // query heads 0 to 3 read key head 0 and 4 to 7 read key head 1.
    ggml_tensor* probs = b.soft_max_ext(b.mul_mat(k, q, l.scores, accumulate(k, q)), mask, scale, 0.0f, l.softmax);
    if (v->type != GGML_TYPE_F32 && v->type != GGML_TYPE_F16 && v->type != GGML_TYPE_I32) b.refuse(l.v_transpose, "operation input type is unsupported");
    // The product sums over the first axis, so the values become [Tk, head_dim, heads] to meet
    // probabilities of [Tk, Tq, heads]; ggml takes no transposed left operand, hence the copy.
    ggml_tensor* vt = b.cont(b.transpose(v, l.v_transpose), l.v_cont);
    return b.mul_mat(vt, probs, l.attended, accumulate(vt, probs));
}

ggml_tensor* scaled_dot_product_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                          ggml_tensor* mask, const HeadShape& shape, bool flash_asked,
                                          const AttentionLabels& labels, const ValueMerge& merge) {
    if (use_flash_path(b.graph(), flash_asked, shape.head_dim)) {
        return flash_attention_merged(b, q, k, v, mask, shape, labels.flash, labels.flash_merge);
    }
    return softmax_attention(b, q, k, v, mask, shape, labels.softmax, merge);
}

KeyValueHeads projected_key_values(GraphBuilder& b, ggml_tensor* y, const ProjectedAttentionShape& s, const ProjectedAttentionWeights& w,
                                   const ProjectedAttentionLabels& l) {
    return {projected_heads(b, y, w.k_weight, w.k_bias, s.key_tokens, s, l, 1), projected_heads(b, y, w.v_weight, w.v_bias, s.key_tokens, s, l, 2)};
}

ggml_tensor* projected_attention(GraphBuilder& b, ggml_tensor* x, const KeyValueHeads& kv, ggml_tensor* mask, const ProjectedAttentionShape& s,
                                 const ProjectedAttentionWeights& w, const ProjectedAttentionLabels& l) {
    ggml_tensor* q = projected_heads(b, x, w.q_weight, w.q_bias, s.heads.tokens, s, l, 0);
    // The batches are folded into the token axis on the way out: 10 tokens in 2 batches merge to
    // [d, 20], which the output projection takes row by row.
    ggml_tensor* o = softmax_attention(b, q, kv.k, kv.v, mask, {s.heads.head_dim, s.heads.heads, s.heads.tokens * s.batches.value_or(1)}, l.attention);
    if (w.out_weight == nullptr) return o;
    return linear(b, o, {w.out_weight, w.out_bias, s.prefer_f32, l.projections[3], l.projections[3]});
}

ggml_tensor* projected_attention(GraphBuilder& b, ggml_tensor* x, ggml_tensor* y, ggml_tensor* mask, const ProjectedAttentionShape& s,
                                 const ProjectedAttentionWeights& w, const ProjectedAttentionLabels& l) {
    // The key and value steps are built as an argument, so they enter the graph before the
    // query's.
    return projected_attention(b, x, projected_key_values(b, y, s, w, l), mask, s, w, l);
}

}  // namespace vestral::nn
