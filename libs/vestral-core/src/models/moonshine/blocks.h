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
// [d, N] → [head_dim, N, heads], rotated over the first rotary_dim of each head at `positions`.
Labelled<TensorHandle> rope_heads(RunnerGraph& g, ggml_tensor* x, ggml_tensor* positions, const MoonshineGeometry& geometry, std::uint64_t n,
                                  const char* label);
// [d, N] → [head_dim, N, heads].
Labelled<TensorHandle> split_heads(RunnerGraph& g, ggml_tensor* x, std::uint64_t head_dim, std::uint64_t heads, std::uint64_t n, const char* label);
// q [hd, Tq, H], k and v [hd, Tk, H] (views allowed) → [d, Tq]; the mask, when given, is f16 [Tk, Tq].
Labelled<TensorHandle> moonshine_attention(RunnerGraph& g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, std::uint64_t head_dim,
                                           std::uint64_t d_model, std::uint64_t tq);

}  // namespace vestral::models::moonshine
