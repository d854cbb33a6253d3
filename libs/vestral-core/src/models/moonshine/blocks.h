#pragma once
// The graph steps the Moonshine encoder and decoder share: the bias-free layer norm, partial rotary
// positions on adjacent pairs, the head split and attention with the heads merged back.
#include <cstdint>

#include "models/moonshine/geometry.h"
#include "nn/labelled.h"

namespace vestral::models::moonshine {

using nn::GraphBuilder;

ggml_tensor* weighted_layer_norm(GraphBuilder& b, ggml_tensor* x, ggml_tensor* gamma, const char* label);
// Sequence-major columns: n tokens for each of n_seq sequences, all tokens of one sequence first.
// [d, n·n_seq] → [head_dim, n, heads(, n_seq)], rotated over the first rotary_dim of each head at
// `positions` (one per column). `in_place` leaves the heads as views of rows a head apart, not
// copied: for a kernel that reads rows where they lie.
ggml_tensor* rope_heads(GraphBuilder& b, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geometry, std::uint64_t n,
                        const char* label, std::uint64_t n_seq = 1, bool in_place = false);
// [d, n·n_seq] → [head_dim, n, heads(, n_seq)].
ggml_tensor* split_heads(GraphBuilder& b, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t heads, std::uint64_t n, const char* label,
                         std::uint64_t n_seq = 1);
// q [hd, Tq, H(, S)], k and v [hd, Tk, H(, S)] (views allowed) → [d, Tq·S]; the mask, when given, is
// f16 [Tk, Tq(, 1, S)]. One fused node where the backend takes the head width: scores, softmax and
// context in one pass over the keys and values (a one-token step reads the cached rows in place).
ggml_tensor* moonshine_attention(GraphBuilder& b, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                 std::uint64_t d_model, std::uint64_t columns);

}  // namespace vestral::models::moonshine
