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

// [head_dim, heads, T] → contiguous [head_dim, T, heads].
ggml_tensor* permute_heads_contiguous(GraphBuilder& b, ggml_tensor* x, const char* label) {
    return b.contiguous(b.permute(x, 0, 2, 1, 3, "ggml_permute(rope_attn)"), label);
}

// A projection [d, N] rotated over the first rotary_dim of each head at `positions` (one per
// column), still [head_dim, heads, N]; `label` is the rotation's.
ggml_tensor* rope_rows(GraphBuilder& b, const MoonshineGeometry& geo, ggml_tensor* x, ggml_tensor* positions, std::uint64_t columns, const char* label) {
    const nn::RopeParams p = nn::rotary_params(b, geo.rotary_dim, nn::RotaryPairs::Adjacent, geo.max_ctx, geo.rope_theta, "rope_params");
    return b.rope(b.reshape_3d(x, geo.head_dim, geo.n_heads, columns, "ggml_reshape_3d(rope)"), positions, p, label);
}

// Rows [head_dim, heads, t·n_seq] of several sequences into contiguous [head_dim, t, heads, n_seq].
ggml_tensor* sequence_heads(GraphBuilder& b, ggml_tensor* r, std::uint64_t hd, std::uint64_t heads, std::uint64_t t, std::uint64_t n_seq,
                            const char* reshape, const char* permute, const char* label) {
    return b.contiguous(b.permute(b.reshape_4d(r, hd, heads, t, n_seq, reshape), 0, 2, 1, 3, permute), label);
}

// The rotation of t tokens of each of n_seq sequences in per-head layout.
ggml_tensor* rope_heads(GraphBuilder& b, const MoonshineGeometry& geo, ggml_tensor* x, ggml_tensor* positions, std::uint64_t t, std::uint64_t n_seq,
                        const char* reshape, const char* permute, const char* label) {
    ggml_tensor* r = rope_rows(b, geo, x, positions, t * n_seq, label);
    if (n_seq == 1) return permute_heads_contiguous(b, r, label);
    return sequence_heads(b, r, geo.head_dim, geo.n_heads, t, n_seq, reshape, permute, label);
}

}  // namespace

ggml_tensor* weighted_layer_norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* gamma, const char* label) {
    return nn::layer_norm(b, x, 1e-5f, gamma, nullptr, {"ggml_norm(weighted_ln)", label, label});
}

ggml_tensor* split_heads_3d(GraphBuilder& b, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t t, const char* label) {
    return b.contiguous(b.permute(b.reshape_3d(x, hd, heads, t, "ggml_reshape_3d(attn)"), 0, 2, 1, 3, "ggml_permute(attn)"), label);
}

ggml_tensor* split_prefill_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t t, std::uint64_t n_seq,
                                 const char* label) {
    if (n_seq == 1) return split_heads_3d(b, x, hd, heads, t, label);
    if (t == 1) return split_step_heads(b, x, hd, heads, n_seq, label);
    return sequence_heads(b, x, hd, heads, t, n_seq, "ggml_reshape_4d(prefill_attn)", "ggml_permute(prefill_attn)", label);
}

ggml_tensor* split_step_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t n_seq, const char* label) {
    if (n_seq == 1) return split_heads_3d(b, x, hd, heads, 1, label);
    return sequence_heads(b, x, hd, heads, 1, n_seq, "ggml_reshape_4d(batch_attn)", "ggml_permute(batch_attn)", label);
}

ggml_tensor* rope_prefill_heads(GraphBuilder& b, const MoonshineGeometry& geo, ggml_tensor* x, ggml_tensor* positions, std::uint64_t t,
                                std::uint64_t n_seq, const char* label) {
    return rope_heads(b, geo, x, positions, t, n_seq, "ggml_reshape_4d(rope_prefill_attn)", "ggml_permute(rope_prefill_attn)", label);
}

ggml_tensor* rope_step_heads(GraphBuilder& b, const MoonshineGeometry& geo, ggml_tensor* x, ggml_tensor* positions, std::uint64_t n_seq,
                             const char* label) {
    return rope_heads(b, geo, x, positions, 1, n_seq, "ggml_reshape_4d(rope_batch_attn)", "ggml_permute(rope_batch_attn)", label);
}

ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns) {
    return nn::scaled_dot_product_attention(b, q, k, v, mask, {head_dim, d_model / head_dim, columns}, true, kAttentionLabels,
                                            {.copy_only_when_needed = true});
}

ggml_tensor* self_attention_block(GraphBuilder& b, const MoonshineGeometry& geo, const SelfAttentionWeights& w, ggml_tensor* x, ggml_tensor* positions,
                                  ggml_tensor* mask, const StepShape& s, const std::optional<SelfCache>& cache, const SelfAttentionLabels& n) {
    const std::uint64_t d = geo.d_model, hd = geo.head_dim, t = s.tokens;
    ggml_tensor* h = weighted_layer_norm(b, x, w.norm, n.norm);
    ggml_tensor* q = nn::project(b, w.q, h, w.lora[0], false, n.q);
    ggml_tensor* k = nn::project(b, w.k, h, w.lora[1], false, n.k);
    ggml_tensor* v = nn::project(b, w.v, h, w.lora[2], false, n.v);
    if (n.qkv_order != nullptr) nn::expand_side_by_side(b, {q, k, v}, n.qkv_order);
    // One token per sequence takes the step's head layout, a whole sequence the prefill's.
    const bool step = t == 1 && !n.prompt_heads;
    const bool views = s.head_views && !cache;
    // The whole sequence (one sequence, no cache) rotates and then lays out its heads as steps of their own.
    const auto rotated = [&](ggml_tensor* x, const char* rope, const char* heads) {
        if (cache) return step ? rope_step_heads(b, geo, x, positions, s.n_seq, rope) : rope_prefill_heads(b, geo, x, positions, t, s.n_seq, rope);
        ggml_tensor* r = rope_rows(b, geo, x, positions, t, rope);
        return views ? b.permute(r, 0, 2, 1, 3, "ggml_permute(rope_attn)") : permute_heads_contiguous(b, r, heads);
    };
    ggml_tensor* queries = rotated(q, n.q_rope, n.q_attn);
    ggml_tensor* keys = rotated(k, n.k_rope, n.k_attn);
    ggml_tensor* values = views  ? b.permute(b.reshape_3d(v, hd, geo.n_heads, t, "ggml_reshape_3d(attn)"), 0, 2, 1, 3, "ggml_permute(attn)")
                          : step ? split_step_heads(b, v, hd, geo.n_heads, s.n_seq, n.v_attn)
                                 : split_prefill_heads(b, v, hd, geo.n_heads, t, s.n_seq, n.v_attn);
    if (cache) {
        ggml_tensor* kw = b.set_rows(cache->key, keys, cache->rows, n.k_write);
        ggml_tensor* vw = b.set_rows(cache->value, values, cache->rows, n.v_write);
        keys = nn::self_kv_history_view(b, kw, d, hd, s.logical, geo.n_heads, cache->resident, s.n_seq, n.k_view);
        values = nn::self_kv_history_view(b, vw, d, hd, s.logical, geo.n_heads, cache->resident, s.n_seq, n.v_view);
    }
    ggml_tensor* a = moonshine_attention(b, queries, keys, values, mask, hd, d, t * s.n_seq);
    return b.add(x, nn::project(b, w.o, a, w.lora[3], false, n.o), n.residual);
}

MoonshineGraphError moonshine_graph_failure(MoonshineGraphError::Stage stage, const nn::GraphOnceError& error) {
    if (error.stage == nn::GraphOnceError::Stage::Start) return MoonshineGraphError::execution(stage, error.cause);
    return {stage, MoonshineGraphError::Kind::Construction, error.label, error.cause};
}

}  // namespace vestral::models::moonshine
