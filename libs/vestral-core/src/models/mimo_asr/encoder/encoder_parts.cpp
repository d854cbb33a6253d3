#include "models/mimo_asr/encoder/encoder_parts.h"

#include "nn/attention.h"

namespace vestral::models::mimo_asr {

ggml_tensor* mimo_full_attention(nn::GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* positions,
                                 const ggml_runtime::RopeParams& rope, const MimoAttentionShape& s, const MimoAttentionLabels& l) {
    // [head_dim, heads, tokens, groups] → rotary by token → [head_dim, tokens, heads, groups].
    auto heads_of = [&](ggml_tensor* x, const char* reshape, const char* rope_label, const char* permute, const char* cont) {
        ggml_tensor* y = b.reshape_4d(x, s.head_dim, s.heads, s.tokens, s.groups, reshape);
        if (rope_label) y = b.rope(y, positions, rope, rope_label);
        return b.cont(b.permute(y, 0, 2, 1, 3, permute), cont);
    };
    ggml_tensor* qh = heads_of(q, l.q_reshape, l.q_rope, l.q_permute, l.q_cont);
    ggml_tensor* kh = heads_of(k, l.k_reshape, l.k_rope, l.k_permute, l.k_cont);
    ggml_tensor* vh = heads_of(v, l.v_reshape, nullptr, l.v_permute, l.v_cont);
    return nn::softmax_attention(b, qh, kh, vh, nullptr, {s.head_dim, s.heads, s.tokens * s.groups},
                                 {l.scores, l.softmax, {l.v_t, l.v_t_cont, l.context, l.merge, l.merge_cont, l.merge_reshape}},
                                 {.f32_products = true});
}

}  // namespace vestral::models::mimo_asr
