#include "models/moonshine/blocks.h"

#include "nn/attention.h"
#include "nn/norm.h"
#include "nn/rotary.h"

namespace vestral::models::moonshine {

namespace {

// [hd, H, n·S] → [hd, n, H(, S)] as a view (rows of hd stay contiguous).
ggml_tensor* head_view(GraphBuilder& b, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t n, std::uint64_t n_seq,
                       const char* permute) {
    if (n_seq > 1) x = b.reshape_4d(x, hd, heads, n, n_seq, "ggml_reshape_4d(batch_attn)");
    return b.permute(x, 0, 2, 1, 3, permute);
}

// The same, contiguous (a one-token step's heads already are).
ggml_tensor* per_head(GraphBuilder& b, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t n, std::uint64_t n_seq,
                      const char* permute, const char* label) {
    return b.contiguous(head_view(b, x, hd, heads, n, n_seq, permute), label);
}

ggml_tensor* rotated(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geo, std::uint64_t n, const char* label,
                     std::uint64_t n_seq) {
    ggml_tensor* heads = b.reshape_3d(x, geo.head_dim, geo.n_heads, n * n_seq, "ggml_reshape_3d(rope)");
    const nn::RopeParams p = nn::rotary_params(b, geo.rotary_dim, nn::RotaryPairs::Adjacent, geo.max_ctx, geo.rope_theta, "rope_params");
    return b.rope(heads, positions, p, label);
}

constexpr nn::AttentionLabels kAttentionLabels{
    "ggml_flash_attn_ext(attn)",
    "ggml_reshape_2d(attn_merge)",
    {"ggml_mul_mat(attn_scores)",
     "ggml_soft_max_ext(attn_scores)",
     {"ggml_permute(attn_v_t)", "ggml_cont(attn_v_t)", "ggml_mul_mat(attn_ctx)", "ggml_permute(attn_merge)", "ggml_cont(attn_merge)",
      "ggml_reshape_2d(attn_merge)"}}};

}  // namespace

ggml_tensor* weighted_layer_norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* gamma, const char* label) {
    return nn::layer_norm(b, x, 1e-5f, gamma, nullptr, {"ggml_norm(weighted_ln)", label, label});
}

ggml_tensor* rope_heads(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geo, std::uint64_t n,
                        const char* label, std::uint64_t n_seq, bool in_place) {
    ggml_tensor* r = rotated(b, x, positions, geo, n, label, n_seq);
    if (in_place) return head_view(b, r, geo.head_dim, geo.n_heads, n, n_seq, "ggml_permute(rope_attn)");
    return per_head(b, r, geo.head_dim, geo.n_heads, n, n_seq, "ggml_permute(rope_attn)", label);
}

ggml_tensor* split_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t heads, std::uint64_t n, const char* label,
                         std::uint64_t n_seq) {
    ggml_tensor* shaped = b.reshape_3d(x, head_dim, heads, n * n_seq, "ggml_reshape_3d(attn)");
    return per_head(b, shaped, head_dim, heads, n, n_seq, "ggml_permute(attn)", label);
}

ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns) {
    return nn::scaled_dot_product_attention(b, q, k, v, mask, {head_dim, d_model / head_dim, columns}, true, kAttentionLabels,
                                            {.copy_only_when_needed = true});
}

}  // namespace vestral::models::moonshine
