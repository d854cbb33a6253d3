#pragma once
// Scaled dot-product attention: the flash path where the runner takes the head width, softmax over
// the key·query scores with values merged back otherwise, and the head split both read.
#include <array>
#include <cstdint>
#include <optional>

#include "ggml_runtime/checked_ops/layout.h"
#include "nn/labelled.h"

namespace vestral::nn {

using ggml_runtime::HeadShape;
using ggml_runtime::ValueMerge;

// Flash attention when asked and the runner accepts the head width.
bool use_flash_path(const RunnerGraph& graph, bool asked, uint64_t head_dim);

// [heads·head_dim, tokens] → [head_dim, tokens, heads]: reshape, permute, and copy when asked.
using HeadSplitLabels = std::array<const char*, 3>;
ggml_tensor* split_heads(GraphBuilder& b, ggml_tensor* x, const HeadShape& shape, bool contiguous,
                         const HeadSplitLabels& labels);
// The same over a batch axis: [heads·head_dim, tokens, batches] → [head_dim, tokens, heads, batches].
ggml_tensor* split_heads_batched(GraphBuilder& b, ggml_tensor* x, const HeadShape& shape, uint64_t batches, bool contiguous,
                                 const HeadSplitLabels& labels);

// Flash attention over [head_dim, T, heads] operands (mask optional), merged back to
// [head_dim·heads, T]; labels: attention, merge reshape.
ggml_tensor* flash_attention_merged(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                    const HeadShape& shape, const char* attention_label, const char* merge_label);

struct SoftmaxAttentionLabels {
    const char* scores;
    const char* softmax;
    std::array<const char*, 6> merge;  // see merge_attention_values
    const char* scores_copy = nullptr;  // with a label, the scores are copied before the softmax
    const char* scale = nullptr;        // set: the scores scaled as a step of their own before the softmax
    const char* mask_add = nullptr;     // set: the mask added to the scores as a step of its own
};

// softmax(scale·K·Q + mask)·V with the heads merged back to [head_dim·heads, tokens]: q
// [head_dim, Tq, heads(, S)], k and v [head_dim, Tk, heads(, S)], the mask (optional) [Tk, Tq(, 1, S)].
ggml_tensor* softmax_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               const HeadShape& shape, const SoftmaxAttentionLabels& labels,
                               const ValueMerge& merge = {});

struct KeyValueAttentionLabels {
    const char *scores, *softmax, *v_transpose, *v_cont, *attended;
};

// softmax(scale·K·Q + mask) times the values, the heads left apart: q [head_dim, Tq, heads(, S)], k
// and v [head_dim, Tk, kv_heads(, S)] whose heads the query heads share in consecutive groups →
// [head_dim, Tq, heads(, S)]. With `f16_accumulate_f32` an f16 operand times an f32 one accumulates
// in f32 where the runner's switch allows it.
ggml_tensor* key_value_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                                 const KeyValueAttentionLabels& labels, bool f16_accumulate_f32 = false);

struct AttentionLabels {
    const char* flash;
    const char* flash_merge;
    SoftmaxAttentionLabels softmax;
};

// Flash attention when asked and the runner takes the head width, softmax_attention otherwise.
ggml_tensor* scaled_dot_product_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                          ggml_tensor* mask, const HeadShape& shape, bool flash_asked,
                                          const AttentionLabels& labels, const ValueMerge& merge = {});

// Multi-head attention between biased projections, the heads merged back and projected out.
struct ProjectedAttentionWeights {
    ggml_tensor *q_weight, *q_bias, *k_weight, *k_bias, *v_weight, *v_bias, *out_weight, *out_bias;  // no out weight: left unprojected
};
struct ProjectedAttentionLabels {
    std::array<const char*, 4> projections;  // q, k, v, out: product and bias
    std::array<HeadSplitLabels, 3> heads;    // q, k, v; without a copy label the heads stay a view
    SoftmaxAttentionLabels attention;
};
struct ProjectedAttentionShape {
    HeadShape heads;  // tokens: the queries
    uint64_t key_tokens;
    std::optional<uint64_t> batches;  // a batch axis after the tokens
    bool prefer_f32 = false;          // straight to the projections' products
};
struct KeyValueHeads {
    ggml_tensor *k, *v;
};

// The key and value heads of y [d, key_tokens(, batches)], for queries that share them.
KeyValueHeads projected_key_values(GraphBuilder& b, ggml_tensor* y, const ProjectedAttentionShape& shape,
                                   const ProjectedAttentionWeights& w, const ProjectedAttentionLabels& labels);
// x's queries over those heads, or over y's → [d, tokens·batches].
ggml_tensor* projected_attention(GraphBuilder& b, ggml_tensor* x, const KeyValueHeads& kv, ggml_tensor* mask,
                                 const ProjectedAttentionShape& shape, const ProjectedAttentionWeights& w,
                                 const ProjectedAttentionLabels& labels);
ggml_tensor* projected_attention(GraphBuilder& b, ggml_tensor* x, ggml_tensor* y, ggml_tensor* mask,
                                 const ProjectedAttentionShape& shape, const ProjectedAttentionWeights& w,
                                 const ProjectedAttentionLabels& labels);

}  // namespace vestral::nn
