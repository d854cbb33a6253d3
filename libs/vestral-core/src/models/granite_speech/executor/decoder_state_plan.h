#pragma once
// The decoder state a Granite Speech request needs, from the pack and the audio length: the prompt
// of one audio row (with the request's keywords) less its placeholder, then the projector's rows.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "packs/gguf_metadata.h"
#include "registry/decoder_state.h"
#include "registry/kv_state.h"

namespace vestral::models::granite_speech {

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_granite_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const std::optional<std::vector<std::string>>& phrases, const registry::DecoderInvocation& invocation,
    const registry::DecoderInvocationEnvelope& envelope);

}  // namespace vestral::models::granite_speech
