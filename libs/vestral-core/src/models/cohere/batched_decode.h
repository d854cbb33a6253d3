#pragma once
// The decoder over several sequence slots at once: one prompt written into every slot's self cache
// in one graph (the slots differ only through their cross caches), then one token per slot a step
// through the runtime's reusable graph. Both return the logits of every slot, slot by slot.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/cohere/decoder_runtime.h"

namespace vestral::models::cohere {

// Leaves the cached self tokens at the prompt's length and the runtime without a reusable graph.
std::expected<std::vector<float>, CohereDecoderGraphError> run_cohere_batched_prefill(CohereDecoderRuntime& runtime,
                                                                                     std::span<const std::uint32_t> prompt);

// Each slot's token lands at the row of its position and attends to its first `totals` rows.
std::expected<std::vector<float>, CohereDecoderGraphError> run_cohere_batched_decode_step(CohereDecoderRuntime& runtime,
                                                                                         std::span<const std::uint32_t> tokens,
                                                                                         std::span<const std::uint64_t> positions,
                                                                                         std::span<const std::uint64_t> totals);

}  // namespace vestral::models::cohere
