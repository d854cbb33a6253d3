#include "models/moonshine/blocks.h"

#include "nn/attention.h"
#include "nn/decoder.h"
#include "nn/norm.h"
#include "nn/rotary.h"

namespace vestral::models::moonshine {

namespace {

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

MoonshineQkv rotary_heads(GraphBuilder& b, const MoonshineGeometry& geo, const MoonshineQkv& w, const nn::LoraPair* lora, ggml_tensor* h,
                          ggml_tensor* positions, const HeadsShape& s, const HeadsLabels& l) {
    const std::uint64_t hd = geo.head_dim, heads = geo.n_heads;
    ggml_tensor* q = nn::project(b, w.q, h, lora[0], false, l.q);
    ggml_tensor* k = nn::project(b, w.k, h, lora[1], false, l.k);
    ggml_tensor* v = nn::project(b, w.v, h, lora[2], false, l.v);
    if (s.side_by_side) nn::expand_side_by_side(b, {q, k, v}, l.order);
    const nn::RopeParams p = nn::rotary_params(b, geo.rotary_dim, nn::RotaryPairs::Adjacent, geo.max_ctx, geo.rope_theta, "rope_params");
    auto split = [&](ggml_tensor* x, const char* label) {
        if (s.in_place) return nn::split_heads(b, x, {hd, heads, s.n}, false, {"ggml_reshape_3d(attn)", "ggml_permute(attn)", label});
        return nn::split_attention_heads(b, x, hd, s.n, heads, s.n_seq, label);
    };
    auto rotated = [&](ggml_tensor* x, const char* label) {
        return split(b.rope(b.reshape_3d(x, hd, heads, s.n * s.n_seq, "ggml_reshape_3d(rope)"), positions, p, label), label);
    };
    return {rotated(q, l.q_rope), rotated(k, l.k_rope), split(v, l.v_heads)};
}

ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns) {
    return nn::scaled_dot_product_attention(b, q, k, v, mask, {head_dim, d_model / head_dim, columns}, true, kAttentionLabels,
                                            {.copy_only_when_needed = true});
}

}  // namespace vestral::models::moonshine
