#pragma once
// The decoder-state plan of a FunASR-Nano request: the self-attention cache of the prompt (its
// fixed tokens measured with the pack's tokenizer, its audio rows predicted from the samples) plus
// 512 generated tokens, for the invocation and for the session envelope it must fit in.
#include <cstdint>
#include <expected>
#include <string_view>

#include "models/funasr_nano/import/runtime_contract.h"
#include "packs/gguf_metadata.h"
#include "registry/decoder_state.h"
#include "registry/kv_state.h"

namespace vestral::models::funasr_nano {

inline constexpr std::string_view kFunasrNanoSelfKvState = "funasr-nano.decoder.self_kv";
inline constexpr std::uint64_t kFunasrNanoMaxSamples = 640000;

// The audio token rows `samples` at 16 kHz give: fbank frames, LFR rows, then the kept rows.
std::uint64_t funasr_nano_planned_audio_rows(std::uint64_t samples);

// The cache's element types on the host and resident: q8_0 for both where the decoder quantizes
// its cache on that placement, else f32 on the host and f16 resident.
struct FunasrNanoKvStorage {
    registry::KvElementType host = registry::KvElementType::F32, resident = registry::KvElementType::F16;
};

// One shape: `fixed_prompt` tokens besides the audio rows; P + 511 positions when P + 512 fits.
std::expected<registry::DecoderStateAllocation, registry::DecoderStateError> plan_funasr_nano_prompt_positions(
    const FunasrNanoLlmMetadata& llm, std::uint64_t fixed_prompt, FunasrNanoKvStorage storage, std::uint64_t samples, std::uint32_t sample_rate,
    std::uint64_t sequences);

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_funasr_nano_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope,
    registry::PlacementClass placement);

}  // namespace vestral::models::funasr_nano
