#pragma once
// Rotary full self-attention of the two MiMo encoders over [width, tokens × groups] rows: every
// token attends to every token of its own group (one group: the whole utterance), no mask.
#include <cstdint>

#include "ggml_runtime/checked_ops/rows_norm.h"
#include "nn/labelled.h"

namespace vestral::models::mimo_asr {

struct MimoAttentionShape {
    std::uint64_t head_dim = 0, heads = 0, tokens = 0, groups = 1;
};

struct MimoAttentionLabels {
    const char *q_reshape, *k_reshape, *v_reshape, *q_rope, *k_rope, *q_permute, *q_cont, *k_permute, *k_cont, *v_permute, *v_cont;
    const char *scores, *softmax, *v_t, *v_t_cont, *context, *merge, *merge_cont, *merge_reshape;
};

// q, k, v [heads × head_dim, tokens × groups] → the merged context of the same shape; the rotary
// parameters are NeoX halves over the whole head, the group's tokens as context.
ggml_tensor* mimo_full_attention(nn::GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* positions,
                                 const ggml_runtime::RopeParams& rope, const MimoAttentionShape& shape, const MimoAttentionLabels& labels);

}  // namespace vestral::models::mimo_asr
