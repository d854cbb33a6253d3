#pragma once
// One greedy step of a single sequence: the whole prompt on the first call after the cross cache
// is filled, then only the newest token against the cached self-attention keys and values, on a
// persistent one-token graph when the runtime allows it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "models/cohere/decoder_runtime.h"

namespace vestral::models::cohere {

struct CohereDecodeStepOutput {
    std::vector<float> logits;  // V values; empty in top-1 mode
    std::optional<std::uint32_t> top1;
};

// Layer 0's input and intermediates and the final state of a prompt step, d × T values each, in
// the order of kCoherePromptTapNames.
using CoherePromptTapValues = std::vector<std::vector<float>>;

std::expected<CohereDecodeStepOutput, CohereDecoderGraphError> run_cohere_decode_step(CohereDecoderRuntime& runtime,
                                                                                     std::span<const std::uint32_t> prefix, bool top1,
                                                                                     CoherePromptTapValues* taps = nullptr);

// Builds the reusable graph for the runtime's sequences and `top1`, or keeps the one built unless it is poisoned, of
// another shape or cross frame count, or a cancel is pending.
std::expected<void, CohereDecoderGraphError> build_cohere_reusable_decode_graph(CohereDecoderRuntime& runtime, bool top1);
// One token per sequence through the built reusable graph, each seeing its `visible` cache rows; V logits per sequence.
std::expected<std::vector<float>, CohereDecoderGraphError> run_cohere_reusable_batch(CohereDecoderRuntime& runtime, std::span<const std::int32_t> tokens,
                                                                                    std::span<const std::int32_t> rows, std::span<const std::uint64_t> visible);

}  // namespace vestral::models::cohere
