#pragma once
// The chat prompt a Granite Speech request decodes from: its text (an optional keyword list from the
// request's phrases) and its ids, the one audio placeholder expanded to the projector's row count.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/granite_speech/import/pack_metadata.h"
#include "models/granite_speech/text/tokenizer.h"

namespace vestral::models::granite_speech {

inline constexpr std::string_view kGraniteAudioPlaceholder = "<|audio|>";

struct GranitePromptError {
    enum class Kind : std::uint8_t { PlaceholderCount, AudioTokenCount, Tokenizer };
    Kind kind;
    std::uint64_t found = 0, expected = 0;
    GraniteTokenizerError tokenizer{};
    std::string to_string() const;
};

// "USER: <|audio|>{instruction}\n ASSISTANT:"; the instruction names the phrases as keywords when
// there are any.
std::string granite_prompt_text(std::span<const std::string> phrases);
// The refusal of phrases of which one holds the audio placeholder, which would give the prompt a
// second one: the request's fault, told before the audio is encoded. None when they are taken.
std::optional<std::string> granite_phrases_refusal(std::span<const std::string> phrases);

// Everything but the placeholder is plain text, so a phrase cannot smuggle in a control token; a
// phrase holding the placeholder itself makes the count two.
std::expected<std::vector<std::uint32_t>, GranitePromptError> tokenize_granite_prompt(const GraniteTokenizer& tokenizer, std::string_view text,
                                                                                     std::uint64_t audio_rows);

}  // namespace vestral::models::granite_speech
