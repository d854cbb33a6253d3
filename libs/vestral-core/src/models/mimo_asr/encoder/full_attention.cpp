/*
 * Builds rotary self-attention one checked, labelled graph step at a time, along with the rotary
 * parameters it takes. Queries, keys and values are split into heads, scored, weighted and merged
 * back into rows of the input's shape. Groups stay in the last dimension throughout, so tokens
 * never mix across them.
 */
#include "models/mimo_asr/encoder/full_attention.h"

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/layout.h"

namespace vestral::models::mimo_asr {

using namespace ggml_runtime;
using nn::at;

ggml_runtime::RopeParams mimo_rope_params(std::uint64_t head_dim, std::int32_t tokens, float freq_base) {
    RopeParams p;
    p.n_dims = head_dim;
    // Mode 2 is ggml's NeoX rotary, which pairs the first half of the dimensions with the second.
    p.mode = 2;
    p.n_ctx_orig = tokens;
    p.freq_base = freq_base;
    return p;
}

nn::Labelled<nn::TensorHandle> mimo_full_attention(nn::RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* positions,
                                                   const RopeParams& rope, const MimoAttentionShape& s, const MimoAttentionLabels& l) {
    const std::uint64_t hd = s.head_dim, h = s.heads, t = s.tokens, groups = s.groups;
    // [head_dim, heads, tokens, groups] → rotary by token → [head_dim, tokens, heads, groups].
    auto heads_of = [&](ggml_tensor* x, const char* reshape, const char* rope_label, const char* permute, const char* cont) -> nn::Labelled<nn::TensorHandle> {
        VESTRAL_NN_STEP(split, at(reshape, checked_reshape_4d(g, x, hd, h, t, groups)));
        ggml_tensor* y = split->tensor;
        // A null label means no rotation, as for the values: positions affect only the scores.
        if (rope_label) {
            VESTRAL_NN_STEP(rotated, at(rope_label, checked_rope_ext(g, y, positions, rope)));
            y = rotated->tensor;
        }
        VESTRAL_NN_STEP(moved, at(permute, checked_permute(g, y, 0, 2, 1, 3)));
        return at(cont, checked_cont(g, moved->tensor));
    };
    VESTRAL_NN_STEP(qh, heads_of(q, l.q_reshape, l.q_rope, l.q_permute, l.q_cont));
    VESTRAL_NN_STEP(kh, heads_of(k, l.k_reshape, l.k_rope, l.k_permute, l.k_cont));
    VESTRAL_NN_STEP(vh, heads_of(v, l.v_reshape, nullptr, l.v_permute, l.v_cont));
    // The product is [key tokens, query tokens, heads, groups], so the softmax below runs over the
    // keys of each query.
    VESTRAL_NN_STEP(scores, at(l.scores, checked_mul_mat(g, kh->tensor, qh->tensor, true)));
    // Keeps the scores from growing with the head width; a width of 64 gives 0.125.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    VESTRAL_NN_STEP(probs, at(l.softmax, checked_soft_max_ext(g, scores->tensor, nullptr, scale, 0.0f)));
    // ggml multiplies along the first dimension, so the values need their tokens there to meet the
    // probabilities.
    VESTRAL_NN_STEP(vt, at(l.v_t, checked_permute(g, vh->tensor, 1, 0, 2, 3)));
    VESTRAL_NN_STEP(vt_cont, at(l.v_t_cont, checked_cont(g, vt->tensor)));
    VESTRAL_NN_STEP(context, at(l.context, checked_mul_mat(g, vt_cont->tensor, probs->tensor, true)));
    VESTRAL_NN_STEP(merged, at(l.merge, checked_permute(g, context->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(merged_cont, at(l.merge_cont, checked_cont(g, merged->tensor)));
    // Heads and head width are adjacent again after the permute, so they can be joined: width 64,
    // 4 heads, 10 tokens and 3 groups give [256, 30].
    return at(l.merge_reshape, checked_reshape_2d(g, merged_cont->tensor, hd * h, t * groups));
}

}  // namespace vestral::models::mimo_asr
