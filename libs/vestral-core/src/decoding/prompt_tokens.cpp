/*
 * Builds the token ids a decoder starts from: a bounded context carried between windows, and a
 * chat prompt with a run of placeholder ids where the audio goes.
 */
#include "decoding/prompt_tokens.h"

#include <utility>

namespace vestral::decoding {

std::optional<std::vector<std::uint32_t>> extend_prompt_tokens(bool enabled, std::optional<std::vector<std::uint32_t>> context,
                                                               std::span<const std::uint32_t> new_ids, std::size_t keep) {
    if (!enabled) return std::nullopt;
    std::vector<std::uint32_t> ids = context ? std::move(*context) : std::vector<std::uint32_t>{};
    ids.insert(ids.end(), new_ids.begin(), new_ids.end());
    // Drops the oldest ids: with 5 ids and `keep` 3 the first 2 go. A `keep` of 0 clears the list,
    // which then returns none.
    if (ids.size() > keep) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
    if (ids.empty()) return std::nullopt;
    return ids;
}

std::expected<ChatmlPrompt, std::optional<std::string>> build_chatml_prompt(const GgufBpeTokenizer& tokenizer,
                                                                            std::uint32_t speech_token_id,
                                                                            std::size_t audio_tokens) {
    // The error without text lets a caller tell missing audio from an encoding failure.
    if (audio_tokens == 0) return std::unexpected(std::nullopt);
    auto head = encode_with_gguf_bpe_tokenizer(tokenizer, "<|im_start|>user\n");
    if (!head) return std::unexpected(std::move(head.error()));
    auto tail = encode_with_gguf_bpe_tokenizer(tokenizer, "请转写音频为文字<|im_end|>\n<|im_start|>assistant\n");
    if (!tail) return std::unexpected(std::move(tail.error()));
    ChatmlPrompt prompt;
    prompt.ids.assign(head->begin(), head->end());
    // Head and tail are encoded separately, so no token spans the audio boundary and the
    // placeholders start exactly at the head's length.
    prompt.audio_start = prompt.ids.size();
    prompt.ids.insert(prompt.ids.end(), audio_tokens, static_cast<std::int32_t>(speech_token_id));
    prompt.ids.insert(prompt.ids.end(), tail->begin(), tail->end());
    prompt.audio_tokens = audio_tokens;
    return prompt;
}

}  // namespace vestral::decoding
