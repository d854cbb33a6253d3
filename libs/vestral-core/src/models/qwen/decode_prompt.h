#pragma once
// The ChatML conversation the Qwen3-ASR decoder reads: an empty system turn, the user turn with
// one audio pad per encoder row between the audio markers and an optional context text after
// them, then the open assistant turn. Without a tokenizer only the bare audio span is possible.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/qwen/pack_contract.h"
#include "models/qwen/tokenizer.h"
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

struct Qwen3AsrDecodePrompt {
    std::vector<std::uint32_t> token_ids;
    std::size_t audio_span_start = 0;  // index of the first audio pad
    std::size_t audio_span_len = 0;
};

struct Qwen3AsrPromptRefusal {
    struct ZeroAudioFrames {};
    struct Option { std::string_view option, reason; };
    std::variant<ZeroAudioFrames, Option> kind;
    // "qwen3-asr decode prompt ..." as the executor and the planner show it.
    std::string to_string() const;
};

inline constexpr std::string_view kQwen3AsrLanguageRefusal =
    "Qwen3-ASR auto-detects the source language and does not accept an explicit selection; use a multilingual Whisper pack to force or "
    "report a language.";

// The refusal of an option the request gave that this model does not take (an explicit language):
// the request's fault, which the executor tells before any audio is encoded. None when taken.
std::optional<Qwen3AsrPromptRefusal> qwen3_asr_option_refusal(const registry::TranscriptionOptions& options);

std::expected<Qwen3AsrDecodePrompt, Qwen3AsrPromptRefusal> build_qwen3_asr_decode_prompt(const Qwen3AsrModelConfig& config,
                                                                                         const Qwen3AsrTokenizer* tokenizer,
                                                                                         std::size_t audio_frames,
                                                                                         const registry::TranscriptionOptions& options);

}  // namespace vestral::models::qwen
