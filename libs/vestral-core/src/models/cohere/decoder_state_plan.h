#pragma once
// The decoder-state plan of a Cohere request: the half-precision self-attention cache over the
// prompt and the token budget, and the single-precision cross-attention cache over the encoder
// frames, for the invocation and for the session envelope it must fit in.
#include <array>
#include <cstdint>
#include <expected>

#include "models/cohere/decode_prompt.h"
#include "models/cohere/hyperparameters.h"
#include "models/cohere/tokenizer.h"
#include "registry/decoder_state.h"

namespace vestral::models::cohere {

inline constexpr std::string_view kCohereSelfKvState = "cohere.decoder.self_kv";
inline constexpr std::string_view kCohereCrossKvState = "cohere.decoder.cross_kv";

// One encoder row per eight mel frames, rounded up, after the final mel row is dropped.
std::expected<std::uint64_t, registry::DecoderStateError> cohere_encoder_frame_count(const CohereHyperparameters& h, std::uint64_t samples,
                                                                                    std::uint32_t sample_rate);

struct CohereStateDemand {
    std::uint64_t samples = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t sequences = 0;
    std::uint64_t prompt_len = 0;
};

// Self-KV first; `cross_cap` is the envelope's encoder frame count.
std::expected<std::array<registry::DecoderStateAllocation, 2>, registry::DecoderStateError> cohere_decoder_state_topology(
    const CohereHyperparameters& h, const CohereStateDemand& demand, std::uint64_t cross_cap);

// `envelope.reserved` is the previous-context token allowance of the session.
std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_cohere_decoder_state_with(
    const CohereHyperparameters& h, const CohereTokenizer& tokenizer, const CoherePromptRequest& request,
    const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope);

// Straight from a pack's metadata, when no prepared runtime is at hand.
std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_cohere_decoder_state_from_pack(
    const ggml_runtime::GgufMetadata& metadata, const CoherePromptRequest& request, const registry::DecoderInvocation& invocation,
    const registry::DecoderInvocationEnvelope& envelope);

}  // namespace vestral::models::cohere
