/*
 * Adds the ggml nodes for Moonshine's normalisation, rotary positions, head splitting and
 * attention, and joins them into one residual self-attention block. The functions only describe
 * the graph; nothing is computed until it runs. In the block, the normalised input is projected to
 * queries, keys and values, the first two are rotated, all are split into heads, and the attention
 * result is projected and added to the input. With a cache, keys and values take a detour through
 * its planes.
 */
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

// ggml's rotation expects one position per index of the third dimension, hence the reshape to
// [head_dim, heads, columns] before it. The heads are not permuted yet; split_heads does that
// afterwards.
ggml_tensor* rope_rows(GraphBuilder& b, const MoonshineGeometry& geo, ggml_tensor* x, ggml_tensor* positions, std::uint64_t columns, const char* label) {
    const nn::RopeParams p = nn::rotary_params(b, geo.rotary_dim, nn::RotaryPairs::Adjacent, geo.max_ctx, geo.rope_theta, "rope_params");
    return b.rope(b.reshape_3d(x, geo.head_dim, geo.n_heads, columns, "ggml_reshape_3d(rope)"), positions, p, label);
}

const HeadLayout& projection_heads(std::uint64_t tokens) { return tokens == 1 ? kStepHeads : kPrefillHeads; }

// Swaps the token and head axes so that each head's tokens lie together: 10 tokens of 8 heads of
// width 36 go from [288, 10] through [36, 8, 10] to [36, 10, 8].
ggml_tensor* split_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t hd, std::uint64_t heads, std::uint64_t t, std::uint64_t n_seq,
                         const HeadLayout& l, const char* label) {
    if (n_seq > 1) return b.contiguous(b.permute(b.reshape_4d(x, hd, heads, t, n_seq, l.reshape_4d), 0, 2, 1, 3, l.permute_4d), label);
    if (l.reshape_3d != nullptr) x = b.reshape_3d(x, hd, heads, t, l.reshape_3d);
    ggml_tensor* p = b.permute(x, 0, 2, 1, 3, l.permute_3d);
    return label == nullptr ? p : b.contiguous(p, label);
}

// The head count is derived, so d_model must be a multiple of head_dim: 288 over 36 gives 8 heads.
ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns) {
    return nn::scaled_dot_product_attention(b, q, k, v, mask, {head_dim, d_model / head_dim, columns}, true, kAttentionLabels,
                                            {.copy_only_when_needed = true});
}

ggml_tensor* self_attention_block(GraphBuilder& b, const MoonshineGeometry& geo, const SelfAttentionWeights& w, ggml_tensor* x, ggml_tensor* positions,
                                  ggml_tensor* mask, const StepShape& s, const std::optional<SelfCache>& cache, const SelfAttentionLabels& n) {
    const std::uint64_t d = geo.d_model, hd = geo.head_dim, t = s.tokens;
    ggml_tensor* h = weighted_layer_norm(b, x, w.norm, n.norm);
    // The adapters are picked by position, 0 to 3 for q, k, v and o, so the array behind w.lora
    // must hold four pairs.
    ggml_tensor* q = nn::project(b, w.q, h, w.lora[0], false, n.q);
    ggml_tensor* k = nn::project(b, w.k, h, w.lora[1], false, n.k);
    ggml_tensor* v = nn::project(b, w.v, h, w.lora[2], false, n.v);
    if (n.qkv_order != nullptr) nn::expand_side_by_side(b, {q, k, v}, n.qkv_order);
    // One token per sequence takes the step's head layout, a whole sequence the prefill's.
    const HeadLayout& rotated = t == 1 && !n.prompt_heads ? kRotatedStepHeads : kRotatedPrefillHeads;
    // The whole sequence (one sequence, no cache) lays out its rotated heads under labels of their
    // own, or reads them in place as views.
    const auto heads = [&](ggml_tensor* x, const HeadLayout& l, const char* label) {
        return split_heads(b, x, hd, geo.n_heads, t, s.n_seq, l, s.head_views && !cache ? nullptr : label);
    };
    // On the cache route the copy of the rotated heads shares the rotation's label; otherwise it
    // has its own.
    const auto rotated_heads = [&](ggml_tensor* x, const char* rope, const char* whole) {
        return heads(rope_rows(b, geo, x, positions, t * s.n_seq, rope), rotated, cache ? rope : whole);
    };
    ggml_tensor* queries = rotated_heads(q, n.q_rope, n.q_attn);
    ggml_tensor* keys = rotated_heads(k, n.k_rope, n.k_attn);
    // Values are not rotated, since positions only need to influence the scores, which come from
    // queries and keys. They are still flat [d, N] here, so their layout includes the reshape that
    // the rotated ones leave out.
    ggml_tensor* values = heads(v, projection_heads(t), n.v_attn);
    if (cache) {
        ggml_tensor* kw = b.set_rows(cache->key, keys, cache->rows, n.k_write);
        ggml_tensor* vw = b.set_rows(cache->value, values, cache->rows, n.v_write);
        // From here keys and values cover the first s.logical positions instead of only the new
        // tokens. A view of cache->key in place of kw would have no edge to the write, and the
        // graph could read the rows before they are filled.
        keys = nn::self_kv_history_view(b, kw, d, hd, s.logical, geo.n_heads, cache->resident, s.n_seq, n.k_view);
        values = nn::self_kv_history_view(b, vw, d, hd, s.logical, geo.n_heads, cache->resident, s.n_seq, n.v_view);
    }
    // All sequences' columns are merged into one axis: one token for each of 4 sequences gives [d,
    // 4], the shape of x that the residual addition needs.
    ggml_tensor* a = moonshine_attention(b, queries, keys, values, mask, hd, d, t * s.n_seq);
    return b.add(x, nn::project(b, w.o, a, w.lora[3], false, n.o), n.residual);
}

// A failure to start or to compute keeps only its cause; any other stage also keeps the label of
// the step that failed.
MoonshineGraphError moonshine_graph_failure(MoonshineGraphError::Stage stage, const nn::GraphOnceError& error) {
    using S = nn::GraphOnceError::Stage;
    if (error.stage == S::Start || error.stage == S::Compute) return MoonshineGraphError::execution(stage, error.cause);
    return {stage, MoonshineGraphError::Kind::Construction, error.label, error.cause};
}

}  // namespace vestral::models::moonshine
