#pragma once
// The decoder state a MiMo-ASR request needs, from the pack's metadata and the audio length alone:
// the frames every stage produces (resampler, centred STFT, the two stem convolutions, the
// down-sampling), the groups, the prompt around them and the 512 generated tokens.
#include <cstdint>
#include <expected>

#include "models/mimo_asr/import/pack_metadata.h"
#include "packs/gguf_metadata.h"
#include "registry/decoder_state.h"
#include "registry/kv_state.h"

namespace vestral::models::mimo_asr {

inline constexpr std::string_view kMimoSelfKvState = "mimo-asr.decoder.self_kv";
inline constexpr std::uint64_t kMimoGeneratedTokens = 512;

struct MimoDecoderPlanGeometry {
    MimoAudioTokenizerConfig tokenizer;
    MimoLlmConfig llm;
    MimoMelConfig mel;
    MimoInputLocalConfig local;
    std::uint64_t fixed_prompt_tokens = 0;  // the prompt of one group less its placeholder
    registry::KvElementType kv = registry::KvElementType::F32;
};

// The fewest 16 kHz samples that give one input-local group with the pack's geometry.
std::expected<std::uint64_t, std::string> mimo_asr_audio_minimum(const ggml_runtime::GgufMetadata& metadata);

// Token frames of `samples` at `rate` as the pipeline will produce them.
std::expected<std::uint64_t, registry::DecoderStateError> mimo_token_frames(const MimoDecoderPlanGeometry& g, std::uint64_t samples, std::uint32_t rate);

std::expected<registry::DecoderStateAllocation, registry::DecoderStateError> plan_mimo_decoder_state(const MimoDecoderPlanGeometry& g,
                                                                                                    std::uint64_t samples, std::uint32_t rate,
                                                                                                    std::uint64_t sequences);

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_mimo_decoder_states_for_pack(
    const ggml_runtime::GgufMetadata& metadata, const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope,
    bool accelerated);

}  // namespace vestral::models::mimo_asr
