#pragma once
// The ChatML prompt around the speech rows and the arithmetic that sizes the decoder's self-KV
// state before any runtime is taken: speech rows from the sample count exactly as the encoder and
// adapter will produce them, prompt positions, and the 512-token budget within max_positions.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "models/firered_llm/import/config.h"
#include "models/firered_llm/tokenizer/tokenizer.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/cpu_graph.h"
#include "registry/decoder_state.h"

namespace vestral::models::firered_llm {

inline constexpr std::uint64_t kFireRedLlmGenerationBudget = 512;
inline constexpr std::uint64_t kFireRedLlmMaxSamples = 640000;
inline constexpr std::uint64_t kFireRedLlmMinSamples = 400;
inline constexpr std::string_view kFireRedLlmSelfKvState = "firered-llm.decoder.self_kv";

struct FireRedLlmPrompt {
    std::vector<std::uint32_t> ids;
    std::uint64_t speech_start = 0, speech_rows = 0;
};

// "firered-llm decode prompt requires at least one audio frame" or "firered-llm decode prompt
// tokenization failed: {}".
std::expected<FireRedLlmPrompt, std::string> build_firered_llm_prompt(const FireRedLlmTokenizer& tokenizer, std::uint64_t speech_rows);

// Speech rows of `samples` 16 kHz samples: fbank frames, encoder frames, then / downsample_rate.
std::expected<std::uint64_t, registry::DecoderStateError> firered_llm_speech_rows(std::uint64_t samples, std::uint64_t downsample_rate);
// The refusal of audio shorter than the shared encoder's fewest samples (seven fbank frames).
std::optional<std::string> firered_llm_short_audio(std::uint64_t samples);

// The fewest samples that give one speech row at the pack's adapter downsampling.
std::expected<std::uint64_t, std::string> firered_llm_audio_minimum(const ggml_runtime::GgufMetadata& metadata);

// P + 512 within max_positions.
std::expected<void, registry::DecoderStateError> check_firered_llm_position_capacity(std::uint64_t prompt_positions, std::uint64_t max_positions);

// The self-KV state of one envelope: P + 511 positions (the last generated token is never written
// back), with P the speech rows plus the prompt's text positions.
std::expected<registry::DecoderStateAllocation, registry::DecoderStateError> firered_llm_state_topology(
    std::uint32_t sample_rate, std::uint64_t samples, std::uint64_t sequences, std::uint64_t text_positions, const FireRedLlmAdapterConfig& adapter,
    const FireRedLlmDecoderConfig& decoder, ggml_runtime::KvElementType storage);

// The registry's plan for a request: demand and envelope sized from the pack's metadata.
std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_firered_llm_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope,
    ggml_runtime::GraphBackendKind backend);

}  // namespace vestral::models::firered_llm
