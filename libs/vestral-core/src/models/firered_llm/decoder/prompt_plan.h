#pragma once
// The ChatML prompt around the speech rows and the arithmetic that sizes the decoder's self-KV
// state before any runtime is taken: speech rows from the sample count exactly as the encoder and
// adapter will produce them, prompt positions, and the 512-token budget within max_positions.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "models/firered_llm/import/config.h"
#include "models/firered_llm/tokenizer/tokenizer.h"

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
std::expected<std::uint64_t, std::string> firered_llm_speech_rows(std::uint64_t samples, std::uint64_t downsample_rate);

// P + 512 within max_positions, else the decoder-invocation text naming the four numbers.
std::expected<void, std::string> check_firered_llm_position_capacity(std::uint64_t prompt_positions, std::uint64_t max_positions);

// The planned self-KV positions of one envelope: P + 511, with P the speech rows plus the prompt's
// text positions.
std::expected<std::uint64_t, std::string> firered_llm_planned_positions(std::uint64_t sample_rate, std::uint64_t samples, std::uint64_t text_positions,
                                                                       const FireRedLlmAdapterConfig& adapter, const FireRedLlmDecoderConfig& decoder);

}  // namespace vestral::models::firered_llm
