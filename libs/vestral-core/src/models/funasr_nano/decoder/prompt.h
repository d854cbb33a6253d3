#pragma once
// The ChatML conversation FunASR-Nano decodes from: a system turn, a user turn of the Chinese
// transcription instruction and N audio placeholders (the ChatML start id, later replaced by the
// adaptor's rows), and an open assistant turn.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/funasr_nano/tokenizer/pack_tokenizer.h"

namespace vestral::models::funasr_nano {

inline constexpr std::string_view kFunasrNanoPromptPrefix =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n语音转写：";
inline constexpr std::string_view kFunasrNanoPromptSuffix = "<|im_end|>\n<|im_start|>assistant\n";

struct FunasrNanoPromptTokens {
    std::vector<std::uint32_t> ids;
    std::uint64_t audio_start = 0;  // index of the first placeholder
    std::uint64_t audio_length = 0;
};

struct FunasrNanoPromptError {
    enum class Kind : std::uint8_t { NoAudioFrame, Tokenization };
    Kind kind;
    std::string message;
    std::string to_string() const;
};

std::expected<FunasrNanoPromptTokens, FunasrNanoPromptError> build_funasr_nano_prompt_tokens(const FunasrNanoPackTokenizer& tokenizer,
                                                                                           std::uint64_t audio_rows);

// Audio token rows kept of F encoder frames: 1 + (F - 1) / 8 for F ≥ 1, written as the model's two
// stride-2 and stride-4 length reductions.
std::uint64_t funasr_nano_audio_token_count(std::uint64_t encoder_frames);

}  // namespace vestral::models::funasr_nano
