#pragma once
// The graph steps the Moonshine encoder and decoder share: the bias-free layer norm, head splits
// and partial rotary positions on adjacent pairs, attention with the heads merged back, and the
// self-attention block built from them.
#include <cstdint>
#include <optional>

#include "models/moonshine/geometry.h"
#include "models/moonshine/runtime.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"
#include "nn/linear.h"

namespace vestral::models::moonshine {

using nn::GraphBuilder;

ggml_tensor* weighted_layer_norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* gamma, const char* label);

// Where a head layout's steps fail: one sequence's rows are reshaped (unless a rotation left them
// [head_dim, heads, T] already) and permuted; several sequences' rows take a 4-d reshape.
struct HeadLayout {
    const char *reshape_3d, *permute_3d, *reshape_4d, *permute_4d;
};
inline constexpr HeadLayout kStepHeads{"ggml_reshape_3d(attn)", "ggml_permute(attn)", "ggml_reshape_4d(batch_attn)", "ggml_permute(batch_attn)"};
inline constexpr HeadLayout kPrefillHeads{"ggml_reshape_3d(attn)", "ggml_permute(attn)", "ggml_reshape_4d(prefill_attn)", "ggml_permute(prefill_attn)"};
inline constexpr HeadLayout kRotatedStepHeads{nullptr, "ggml_permute(rope_attn)", "ggml_reshape_4d(rope_batch_attn)", "ggml_permute(rope_batch_attn)"};
inline constexpr HeadLayout kRotatedPrefillHeads{nullptr, "ggml_permute(rope_attn)", "ggml_reshape_4d(rope_prefill_attn)",
                                                 "ggml_permute(rope_prefill_attn)"};

// A projection's layout for `tokens` per sequence: one token per sequence takes the step's.
const HeadLayout& projection_heads(std::uint64_t tokens);

// A projection [d, N] rotated over the first rotary_dim of each head at `positions` (one per
// column), still [head_dim, heads, N]; `label` is the rotation's.
ggml_tensor* rope_rows(GraphBuilder& b, const MoonshineGeometry& geometry, ggml_tensor* x, ggml_tensor* positions, std::uint64_t columns,
                       const char* label);

// The heads of T tokens of each of n_seq sequences (sequence-major columns) as contiguous
// [head_dim, T, heads(, S)]; the final copy fails under `label`. One sequence without a label
// stays a permuted view.
ggml_tensor* split_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t n_heads, std::uint64_t token_count,
                         std::uint64_t n_seq, const HeadLayout& layout, const char* label);

// q [hd, Tq, H(, S)], k and v [hd, Tk, H(, S)] (views allowed) → [d, Tq·S]; the mask, when given, is
// f16 [Tk, Tq(, 1, S)]. One fused node where the backend takes the head width: scores, softmax and
// context in one pass over the keys and values (a one-token step reads the cached rows in place).
ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns);

// The self-attention planes of one layer and the cache rows the step writes (one token per
// sequence); none on the whole-sequence route, whose k and v are read as they are.
struct SelfCache {
    ggml_tensor* key;
    ggml_tensor* value;
    ggml_tensor* rows;
    std::uint64_t resident;
};

// One graph's columns: `tokens` per sequence for `n_seq` sequences, sequence-major; on the cache
// route each sequence writes its rows into the planes and attends to their first `logical`
// positions (its own count masked in when the sequences differ). Without a cache, `head_views`
// reads the heads where the projections left them instead of copying them out.
struct StepShape {
    std::uint64_t tokens = 1, n_seq = 1, logical = 0;
    bool incremental = false;
    bool head_views = false;
};

// The self-attention's step labels: a decode step's, or the batched prefill's, which keeps the
// prompt's head layout for a one-token prompt too. The whole sequence lays out its rotated heads
// under labels of their own (q_attn, k_attn); it writes no cache.
struct SelfAttentionLabels {
    const char *norm, *q, *k, *v, *qkv_order, *q_rope, *k_rope, *q_attn, *k_attn, *v_attn, *k_write, *v_write, *k_view, *v_view, *o, *residual;
    bool prompt_heads;
};

// A self-attention's norm, projections and their adapters (q, k, v, o first).
struct SelfAttentionWeights {
    ggml_tensor *norm, *q, *k, *v, *o;
    const nn::LoraPair* lora;
};

// x plus its self-attention; with a cache the new keys and values are written first and the
// attention reads the planes' filled rows through the writes, so the reads follow them.
ggml_tensor* self_attention_block(GraphBuilder& b, const MoonshineGeometry& geometry, const SelfAttentionWeights& weights, ggml_tensor* x,
                                  ggml_tensor* positions, ggml_tensor* mask, const StepShape& shape, const std::optional<SelfCache>& cache,
                                  const SelfAttentionLabels& labels);

// A graph failure as the stage's: opening the graph an execution error, a step or an upload its
// construction error.
MoonshineGraphError moonshine_graph_failure(MoonshineGraphError::Stage stage, const nn::GraphOnceError& error);

}  // namespace vestral::models::moonshine
