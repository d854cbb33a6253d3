#pragma once
// The graph steps the Moonshine encoder and decoder share: the bias-free layer norm, the
// self-attention's projections, head splits and partial rotary positions on adjacent pairs, and
// attention with the heads merged back; and a graph opened, built and uploaded on the runtime.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "models/moonshine/geometry.h"
#include "models/moonshine/runtime.h"
#include "nn/labelled.h"
#include "nn/linear.h"

namespace vestral::models::moonshine {

using nn::GraphBuilder;

ggml_tensor* weighted_layer_norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* gamma, const char* label);

// A self-attention's query, key and value: its weights, or its projections or heads.
struct MoonshineQkv {
    ggml_tensor *q, *k, *v;
};

// The three projections' labels, and the side-by-side expansion's (none: not expanded).
struct QkvLabels {
    const char *q, *k, *v, *order;
};

// The three projections of normed columns [d, n·n_seq]; `lora` holds the q, k, v adapters.
MoonshineQkv project_qkv(GraphBuilder& b, const MoonshineQkv& weights, const nn::LoraPair* lora, ggml_tensor* normed, const QkvLabels& labels);

// Head splits of a projection [d, T·S] (sequence-major columns) into contiguous
// [head_dim, T, heads(, S)]; the final copy fails under `label`.
ggml_tensor* split_heads_3d(GraphBuilder& b, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t n_heads, std::uint64_t token_count,
                            const char* label);
ggml_tensor* split_prefill_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t n_heads, std::uint64_t token_count,
                                 std::uint64_t n_seq, const char* label);
ggml_tensor* split_step_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t n_heads, std::uint64_t n_seq,
                              const char* label);
// [head_dim, heads, T] → contiguous [head_dim, T, heads].
ggml_tensor* permute_heads_contiguous(GraphBuilder& b, ggml_tensor* x, const char* label);

// A projection [d, N] rotated over the first rotary_dim of each head at `positions` (one per
// column), still [head_dim, heads, N]; `label` is the rotation's.
ggml_tensor* rope_rows(GraphBuilder& b, const MoonshineGeometry& geometry, ggml_tensor* x, ggml_tensor* positions, std::uint64_t columns,
                       const char* label);
// The rotation in per-head layout: T tokens of each of n_seq sequences, or one token of each.
ggml_tensor* rope_prefill_heads(GraphBuilder& b, const MoonshineGeometry& geometry, ggml_tensor* x, ggml_tensor* positions,
                                std::uint64_t token_count, std::uint64_t n_seq, const char* label);
ggml_tensor* rope_step_heads(GraphBuilder& b, const MoonshineGeometry& geometry, ggml_tensor* x, ggml_tensor* positions, std::uint64_t n_seq,
                             const char* label);

// q [hd, Tq, H(, S)], k and v [hd, Tk, H(, S)] (views allowed) → [d, Tq·S]; the mask, when given, is
// f16 [Tk, Tq(, 1, S)]. One fused node where the backend takes the head width: scores, softmax and
// context in one pass over the keys and values (a one-token step reads the cached rows in place).
ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns);

// A graph built and uploaded, ready to compute; its outputs in the order `build` named them.
struct MoonshineGraph {
    ggml_runtime::RunnerGraph graph;
    std::vector<ggml_tensor*> outputs;
};

// The label the outputs are marked under, and the one they are allocated under before the uploads
// (none: the compute allocates them).
struct MoonshineGraphLabels {
    const char *output, *prepare;
};

// One input: created under `create` and marked under `mark`, then filled from i32, f16 bits or
// f32 values (its type) under `upload`; `name` is its tensor's and goes into a refused upload.
struct MoonshineInput {
    std::vector<std::uint64_t> dims;
    const char *name, *create, *mark, *upload;
    std::variant<std::span<const std::int32_t>, std::span<const std::uint16_t>, std::span<const float>> values;
};

// `build` adds the nodes on the declared inputs and returns the outputs; they are marked and
// allocated before the inputs are filled, so an allocation failure is not reported as a failed
// upload. Failing to open the graph is the stage's execution error, a failed step its construction error.
std::expected<MoonshineGraph, MoonshineGraphError> build_moonshine_graph(
    MoonshineRuntime& rt, MoonshineGraphError::Stage stage, const MoonshineGraphLabels& labels, std::span<const MoonshineInput> inputs,
    const std::function<std::vector<ggml_tensor*>(GraphBuilder&, std::span<ggml_tensor* const>)>& build);

}  // namespace vestral::models::moonshine
