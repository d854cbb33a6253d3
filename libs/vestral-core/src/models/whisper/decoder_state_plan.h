#pragma once
// Sizing a Whisper request's two decoder caches (self-attention keys and values, written per
// token; cross-attention keys and values, written once from the encoder output) for the
// invocation itself (logical) and for the session envelope it was admitted under (reserve).
// Nothing is allocated here.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "models/whisper/hparams.h"
#include "registry/decoder_state.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperSelfKvState = "whisper.decoder.self_kv";
inline constexpr std::string_view kWhisperCrossKvState = "whisper.decoder.cross_kv";

struct DecoderInvocationShape {
    std::uint64_t samples = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t sequences = 0;
};

struct DecoderSessionEnvelope {
    std::uint64_t samples = 0;
    std::uint64_t prompt_allowance = 0;
    std::uint32_t sample_rate = 0;
    std::uint32_t sequences = 0;
};

struct WhisperDecoderStateDims {
    WhisperGgufMetadata metadata;
    std::uint64_t exact_prompt_tokens = 0;
    std::uint64_t max_prompt_tokens = 0;
};

struct DecoderStateAllocation {
    std::string_view state_id;
    std::uint64_t positions = 0;
    std::uint64_t hard_cap = 0;
    registry::StateBytes bytes;
    std::optional<std::string_view> reason;
    registry::DecoderStateKind kind = registry::DecoderStateKind::SelfAttentionKv;
};

using WhisperKvPlan = std::vector<DecoderStateAllocation>;  // self-attention first

struct WhisperPlannedDecoderState {
    WhisperKvPlan logical;
    WhisperKvPlan reserve;
};

// One plan, for the invocation (`envelope` none) or for the envelope (cross-attention widened
// to the persistent 256-frame stride).
std::expected<WhisperKvPlan, registry::DecoderStateError> whisper_kv_plan_descriptor(const WhisperDecoderStateDims& dims,
                                                                                   const DecoderInvocationShape* invocation,
                                                                                   const DecoderSessionEnvelope* envelope);
std::expected<WhisperPlannedDecoderState, registry::DecoderStateError> plan_whisper_decoder_topology(const WhisperDecoderStateDims& dims,
                                                                                                   const DecoderInvocationShape& invocation,
                                                                                                   const DecoderSessionEnvelope& envelope);

}  // namespace vestral::models::whisper
