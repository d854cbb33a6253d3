#pragma once
// The MOSS ChatML prompt: a fixed system turn, the audio span (one pad per adaptor row, with the
// elapsed seconds written in digit tokens after every 62nd pad, 12.5 rows a second) and the
// transcription instruction, then an open assistant turn.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "models/moss_td/tokenizer/tokenizer.h"

namespace vestral::models::moss_td {

inline constexpr std::size_t kMossTdPadsPerMarker = 62;
inline constexpr std::uint64_t kMossTdSecondsPerMarker = 5;

struct MossTdDecodePrompt {
    std::vector<std::uint32_t> token_ids;
    std::vector<std::size_t> audio_positions;  // the index of every pad, in order
};

struct MossTdDecodePromptError {
    struct NoAudioToken {};
    struct Tokenization { std::string message; };
    struct Overflow { std::string quantity; };
    std::variant<NoAudioToken, Tokenization, Overflow> kind;
    std::string to_string() const;
};

std::expected<MossTdDecodePrompt, MossTdDecodePromptError> build_moss_td_decode_prompt(const MossTdTokenizer& tokenizer, std::size_t audio_tokens);

// Prefix, suffix and the two audio delimiters: the prompt of one audio token, less that token.
std::expected<std::size_t, std::string> count_moss_td_prompt_fixed_tokens(const MossTdTokenizer& tokenizer);

}  // namespace vestral::models::moss_td
