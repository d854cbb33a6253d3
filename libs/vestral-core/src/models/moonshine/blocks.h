#pragma once
// The graph steps the Moonshine encoder and decoder share: the bias-free layer norm, the
// self-attention's heads with partial rotary positions on adjacent pairs, and attention with the
// heads merged back.
#include <cstdint>

#include "models/moonshine/geometry.h"
#include "nn/labelled.h"
#include "nn/linear.h"

namespace vestral::models::moonshine {

using nn::GraphBuilder;

ggml_tensor* weighted_layer_norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* gamma, const char* label);

// A self-attention's query, key and value: its weights, or its heads.
struct MoonshineQkv {
    ggml_tensor *q, *k, *v;
};

// Sequence-major columns: n tokens for each of n_seq sequences, all tokens of one sequence first.
// `side_by_side` expands the three projections first; `in_place` (one sequence) leaves the heads as
// views of rows a head apart, not copied: for a kernel that reads rows where they lie.
struct HeadsShape {
    std::uint64_t n, n_seq = 1;
    bool side_by_side = false, in_place = false;
};

// The three projections, the two rotations, the value's heads and the side-by-side expansion.
struct HeadsLabels {
    const char *q, *k, *v, *q_rope, *k_rope, *v_heads, *order;
};

// Normed columns [d, n·n_seq] → q, k, v [head_dim, n, heads(, n_seq)], q and k rotated over the
// first rotary_dim of each head at `positions` (one per column); `lora` holds the q, k, v adapters.
MoonshineQkv rotary_heads(GraphBuilder& b, const MoonshineGeometry& geometry, const MoonshineQkv& weights, const nn::LoraPair* lora,
                          ggml_tensor* normed, ggml_tensor* positions, const HeadsShape& shape, const HeadsLabels& labels);

// q [hd, Tq, H(, S)], k and v [hd, Tk, H(, S)] (views allowed) → [d, Tq·S]; the mask, when given, is
// f16 [Tk, Tq(, 1, S)]. One fused node where the backend takes the head width: scores, softmax and
// context in one pass over the keys and values (a one-token step reads the cached rows in place).
ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns);

}  // namespace vestral::models::moonshine
