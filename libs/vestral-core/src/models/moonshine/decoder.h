#pragma once
// The Moonshine decoder on its runtime: the cross-attention caches filled once per request from
// the encoder rows, and one step of one sequence, either the newest token against the resident
// self-attention planes (incremental) or the whole sequence with causal attention in the graph;
// for several sequences, one token of each, or the prompt they share written into their planes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "models/moonshine/encoder.h"
#include "models/moonshine/runtime.h"

namespace vestral::models::moonshine {

// The runtime decodes `n_seq` sequences together from now on (its caches are dropped on a change).
void set_moonshine_decode_rows(MoonshineRuntime& runtime, std::uint64_t n_seq);

// One sequence's rows (the runtime is set to one row), or one encoder output per row, all of one
// frame count.
std::expected<void, MoonshineGraphError> populate_moonshine_cross_cache(MoonshineRuntime& runtime, const MoonshineEncoderOutput& rows);
std::expected<void, MoonshineGraphError> populate_moonshine_cross_rows(MoonshineRuntime& runtime, std::span<const MoonshineEncoderOutput* const> rows);
// One row's caches, the others kept; caches of another frame count are made afresh for all rows.
std::expected<void, MoonshineGraphError> populate_moonshine_cross_row(MoonshineRuntime& runtime, std::uint64_t row, const MoonshineEncoderOutput& rows);

// One token per sequence, each at its own position and seeing its first `totals` positions (its
// own included); the logits, V per sequence in order.
std::expected<std::vector<float>, MoonshineGraphError> run_moonshine_batched_step(MoonshineRuntime& runtime, std::span<const std::uint32_t> tokens,
                                                                                 std::span<const std::uint64_t> positions,
                                                                                 std::span<const std::uint64_t> totals);

// The prompt every row shares in one graph: each row writes its keys and values at positions
// 0..T−1 of its planes; the logits of each row's last prompt token, V per row in order. The step
// graph is dropped, so the next batched step builds it over the written planes.
std::expected<std::vector<float>, MoonshineGraphError> run_moonshine_batched_prefill(MoonshineRuntime& runtime, std::span<const std::uint32_t> prompt);

// The logits of the token at `position` (the planes hold every earlier position of this request).
std::expected<std::vector<float>, MoonshineGraphError> run_moonshine_incremental_step(MoonshineRuntime& runtime, std::uint32_t token,
                                                                                     std::uint64_t position);

// Ends a request's use of the runtime: its step graph and the scheduler's working set go; the
// weights, the caches and the self-attention planes stay for the next request.
std::expected<void, MoonshineGraphError> release_moonshine_request_residency(MoonshineRuntime& runtime);

// One step's result: the logits, or with the runtime's device top-1 only the chosen id.
struct MoonshineDecodeStepResult {
    std::vector<float> logits;  // empty with a top-1 id
    std::optional<std::uint32_t> top1;
};

// The driver's step: incremental for a one-token prompt, whole-sequence otherwise; the last
// token's logits, or its top-1 id picked on the device when the runtime asks for it.
std::expected<MoonshineDecodeStepResult, MoonshineGraphError> moonshine_decode_step(MoonshineRuntime& runtime, std::span<const std::uint32_t> prompt,
                                                                                  std::span<const std::uint32_t> generated);

}  // namespace vestral::models::moonshine
