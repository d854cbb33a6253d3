#pragma once
// The decoder state a Granite Speech request needs, from the pack and the audio length: the prompt
// of one audio row (with the request's keywords) less its placeholder, then the projector's rows.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "packs/gguf_metadata.h"
#include "registry/decoder_state.h"
#include "registry/executor_interface.h"
#include "registry/kv_state.h"

namespace vestral::models::granite_speech {

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> quote_granite_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const std::optional<std::vector<std::string>>& phrases, const registry::DecoderInvocation& invocation,
    const registry::DecoderInvocationEnvelope& envelope);

// The self-attention cache spans a carried plan proves, checked before the request runs: positive,
// the resident covering the logical, within the model's 4096 positions. The failure is the family's
// capacity text.
struct GranitePlannedSpans {
    std::uint64_t logical = 0, resident = 0;
};
std::expected<GranitePlannedSpans, std::string> granite_planned_spans(const registry::DecoderStatePlan& plan);

// "granite-speech decoder-state capacity contract failed: {text}".
std::string granite_capacity_failure(std::string_view text);

}  // namespace vestral::models::granite_speech
