#pragma once
// Sizing a Whisper request's two decoder caches (self-attention keys and values, written per
// token; cross-attention keys and values, written once from the encoder output) for the
// invocation itself (logical) and for the session envelope it was admitted under (reserve),
// from the pack's metadata, its tokenizer and the request's prompt. Nothing is allocated here.
#include <ggml.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "models/whisper/import/hparams.h"
#include "models/whisper/decoder/request_prompt.h"
#include "packs/gguf_metadata.h"
#include "registry/decoder_state.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperSelfKvState = "whisper.decoder.self_kv";
inline constexpr std::string_view kWhisperCrossKvState = "whisper.decoder.cross_kv";
inline constexpr std::string_view kWhisperPlanningFamily = "whisper";

using registry::DecoderInvocationShape;
using registry::DecoderSessionEnvelope;

struct WhisperDecoderStateDims {
    WhisperGgufMetadata metadata;
    std::uint64_t exact_prompt_tokens = 0;
    std::uint64_t max_prompt_tokens = 0;
    ggml_type cross_store = GGML_TYPE_F16;  // the cross-attention store's element type
};

using registry::DecoderStateAllocation;
using WhisperKvPlan = std::vector<DecoderStateAllocation>;  // self-attention first

// Both plans paired by state id: the invocation's as the demand, the envelope's as the reserve.
std::expected<registry::PlannedDecoderState, registry::DecoderStateError> plan_whisper_decoder_topology(const WhisperDecoderStateDims& dims,
                                                                                                     const DecoderInvocationShape& invocation,
                                                                                                     const DecoderSessionEnvelope& envelope);

struct WhisperDecoderStatePlanRequest {
    const WhisperRequestOptions& options;
    DecoderInvocationShape invocation;
    DecoderSessionEnvelope envelope;  // its prompt allowance is the most tokens a window carries on
    // The decoder's cross-attention store (whisper_cross_store_type): metadata tells no weight type.
    ggml_type cross_store = GGML_TYPE_F16;
};

// With the metadata and tokenizer of a prepared runtime, or of a pack just read.
std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_whisper_decoder_state(
    const WhisperDecoderStatePlanRequest& request, const WhisperGgufMetadata& metadata, const WhisperTokenizer& tokenizer);
// Reads the metadata and tokenizer from the pack's metadata; no tensor is read.
std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_whisper_decoder_state_from_pack(
    const WhisperDecoderStatePlanRequest& request, const ggml_runtime::GgufMetadata& pack);

}  // namespace vestral::models::whisper
