#pragma once
// The graph steps the Moonshine encoder and decoder share: the bias-free layer norm, projections
// with an optional adapter delta, partial rotary positions on adjacent pairs, the head split and
// plain softmax attention with the heads merged back.
#include <cstdint>

#include "models/moonshine/geometry.h"
#include "nn/labelled.h"
#include "nn/linear.h"

namespace vestral::models::moonshine {

using nn::Labelled;
using nn::TensorHandle;
using ggml_runtime::RunnerGraph;

Labelled<TensorHandle> weighted_layer_norm(RunnerGraph& g, ggml_tensor* x, ggml_tensor* gamma, const char* label);
Labelled<TensorHandle> project_with_lora(RunnerGraph& g, ggml_tensor* weight, const nn::LoraPair& lora, ggml_tensor* x, const char* label);
// Sequence-major columns: n tokens for each of n_seq sequences, all tokens of one sequence first.
// [d, n·n_seq] → [head_dim, n, heads(, n_seq)], rotated over the first rotary_dim of each head at
// `positions` (one per column).
Labelled<TensorHandle> rope_heads(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geometry, std::uint64_t n,
                                  const char* label, std::uint64_t n_seq = 1);
// [d, n·n_seq] → [head_dim, n, heads(, n_seq)].
Labelled<TensorHandle> split_heads(RunnerGraph& g, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t heads, std::uint64_t n, const char* label,
                                   std::uint64_t n_seq = 1);
// The same two for one sequence as views [head_dim, n, heads] of rows a head apart, not copied: for a
// kernel that reads rows where they lie.
Labelled<TensorHandle> rope_head_view(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geometry, std::uint64_t n,
                                      const char* label);
Labelled<TensorHandle> split_head_view(RunnerGraph& g, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t heads, std::uint64_t n, const char* label);
// q [hd, Tq, H(, S)], k and v [hd, Tk, H(, S)] (views allowed) → [d, Tq·S]; the mask, when given, is
// f16 [Tk, Tq(, 1, S)].
Labelled<TensorHandle> moonshine_attention(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                           std::uint64_t d_model, std::uint64_t columns);
// The same as one fused node where the backend takes the head width: scores, softmax and context in
// one pass over the keys and values (a one-token step reads the cached rows in place), no wait for
// all threads between them.
Labelled<TensorHandle> moonshine_head_attention(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                                std::uint64_t d_model, std::uint64_t columns);

}  // namespace vestral::models::moonshine
