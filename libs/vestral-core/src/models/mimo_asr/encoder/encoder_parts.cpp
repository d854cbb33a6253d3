/*
 * Builds unmasked rotary self-attention from projected q, k and v, turning q and k by position and
 * leaving v unrotated.
 */
#include "models/mimo_asr/encoder/encoder_parts.h"

namespace vestral::models::mimo_asr {

ggml_tensor* mimo_full_attention(nn::GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* positions,
                                 const ggml_runtime::RopeParams& rope, const MimoAttentionShape& s, const MimoAttentionLabels& l) {
    // The rotary turns [head_dim, heads, tokens, groups] by token, before the split.
    auto rotated = [&](ggml_tensor* x, const nn::HeadSplitLabels& split, const char* rope_label) {
        ggml_tensor* y = b.rope(b.reshape_4d(x, s.head_dim, s.heads, s.tokens, s.groups, split[0]), positions, rope, rope_label);
        // Swaps heads and tokens, so that attention multiplies token by token within each head and
        // group.
        return b.cont(b.permute(y, 0, 2, 1, 3, split[1]), split[2]);
    };
    ggml_tensor* qh = rotated(q, l.q, l.q_rope);
    ggml_tensor* kh = rotated(k, l.k, l.k_rope);
    ggml_tensor* vh = nn::split_heads_batched(b, v, {s.head_dim, s.heads, s.tokens}, s.groups, true, l.v);
    // The null mask lets every token see its whole group; the output is flattened to tokens *
    // groups rows, so 10 tokens in 3 groups give 30.
    return nn::softmax_attention(b, qh, kh, vh, nullptr, {s.head_dim, s.heads, s.tokens * s.groups}, l.attention, {.f32_products = true});
}

}  // namespace vestral::models::mimo_asr
