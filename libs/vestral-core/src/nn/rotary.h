#pragma once
// Rotary position parameters: which pairs of a head's first dims turn together, over how many
// positions, at which base frequency.
#include <cstdint>
#include <expected>

#include "ggml_runtime/checked_ops/rows_norm.h"
#include "nn/labelled.h"

namespace vestral::nn {

using ggml_runtime::GgmlCpuGraphError;
using ggml_runtime::RopeParams;

// Adjacent dims (2i, 2i+1), or dim i with dim i + rotary_dims/2 (NeoX).
enum class RotaryPairs : int32_t { Adjacent = 0, Halves = GGML_ROPE_TYPE_NEOX };

// Refuses a span beyond ggml's int range.
std::expected<RopeParams, GgmlCpuGraphError> rotary_params(uint64_t rotary_dims, RotaryPairs pairs, uint64_t n_ctx_orig,
                                                           float freq_base);
// The same, a refusal kept by the builder under `label` (the parameters are then of no use).
RopeParams rotary_params(GraphBuilder& b, uint64_t rotary_dims, RotaryPairs pairs, uint64_t n_ctx_orig, float freq_base,
                         const char* label);

// Full rotary NeoX parameters over `n_ctx_orig` positions.
std::expected<RopeParams, GgmlCpuGraphError> llm_rope_params(uint64_t head_dim, uint64_t n_ctx_orig, float freq_base);

}  // namespace vestral::nn
