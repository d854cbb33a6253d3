#include "nn/attention.h"

#include <cmath>

#include "ggml_runtime/checked_ops/attention.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

float head_scale(uint64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

}  // namespace

bool use_flash_path(const RunnerGraph& graph, bool asked, uint64_t head_dim) {
    return asked && flash_attn_head_dim_supported(graph, head_dim);
}

ggml_tensor* split_heads(GraphBuilder& b, ggml_tensor* x, const HeadShape& s, bool contiguous,
                         const HeadSplitLabels& labels) {
    return reshape_3d_permute(b, x, s.head_dim, s.heads, s.tokens, {0, 2, 1, 3}, contiguous, labels);
}

ggml_tensor* split_heads_batched(GraphBuilder& b, ggml_tensor* x, const HeadShape& s, uint64_t batches, bool contiguous,
                                 const HeadSplitLabels& labels) {
    ggml_tensor* heads = b.permute(b.reshape_4d(x, s.head_dim, s.heads, s.tokens, batches, labels[0]), 0, 2, 1, 3, labels[1]);
    return contiguous ? b.cont(heads, labels[2]) : heads;
}

ggml_tensor* flash_attention_merged(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                    const HeadShape& shape, const char* attention_label, const char* merge_label) {
    ggml_tensor* attn = b.flash_attn_ext(q, k, v, mask, head_scale(shape.head_dim), attention_label);
    uint64_t width;
    if (__builtin_mul_overflow(shape.head_dim, shape.heads, &width)) width = 0;  // refused by the reshape
    return b.reshape_2d(attn, width, shape.tokens, merge_label);
}

ggml_tensor* softmax_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               const HeadShape& shape, const SoftmaxAttentionLabels& labels, const ValueMerge& merge) {
    ggml_tensor* scores = b.mul_mat(k, q, labels.scores, merge.f32_products);
    ggml_tensor* probs = b.soft_max_ext(scores, mask, head_scale(shape.head_dim), 0.0f, labels.softmax);
    return merge_attention_values(b, v, probs, shape, labels.merge, merge);
}

ggml_tensor* key_value_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                                 const KeyValueAttentionLabels& l, bool f16_accumulate_f32) {
    auto accumulate = [&](const ggml_tensor* lhs, const ggml_tensor* rhs) {
        return f16_accumulate_f32 && lhs->type == GGML_TYPE_F16 && b.graph().f16_products_accumulate_f32 && rhs->type == GGML_TYPE_F32;
    };
    ggml_tensor* probs = b.soft_max_ext(b.mul_mat(k, q, l.scores, accumulate(k, q)), mask, scale, 0.0f, l.softmax);
    if (v->type != GGML_TYPE_F32 && v->type != GGML_TYPE_F16 && v->type != GGML_TYPE_I32) b.refuse(l.v_transpose, "operation input type is unsupported");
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

}  // namespace vestral::nn
