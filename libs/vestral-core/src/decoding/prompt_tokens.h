#pragma once
// Prompt token helpers of the seq2seq and language-model decoders: the decoded-text context a
// decoder carries from one window to the next, and the chat prompt around audio placeholders.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoding/gguf_bpe_tokenizer.h"

namespace vestral::decoding {

// The context with the new ids appended, cut to its last `keep` ids; none when disabled or empty.
std::optional<std::vector<std::uint32_t>> extend_prompt_tokens(bool enabled, std::optional<std::vector<std::uint32_t>> context,
                                                               std::span<const std::uint32_t> new_ids, std::size_t keep);

struct ChatmlPrompt {
    std::vector<std::int32_t> ids;
    std::size_t audio_start = 0;  // ids before the first audio placeholder
    std::size_t audio_tokens = 0;
};

// "<|im_start|>user\n", `audio_tokens` speech ids, then the transcription instruction and the
// assistant turn. No audio: a failure without text; an encoding failure carries its text.
std::expected<ChatmlPrompt, std::optional<std::string>> build_chatml_prompt(const GgufBpeTokenizer& tokenizer,
                                                                            std::uint32_t speech_token_id,
                                                                            std::size_t audio_tokens);

}  // namespace vestral::decoding
