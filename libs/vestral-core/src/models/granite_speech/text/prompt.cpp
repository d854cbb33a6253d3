/*
 * Writes the prompt text and turns it into token ids in which the single audio placeholder has
 * become one audio token per projector row. The tokenizer step takes finished text and the row
 * count, so it can only run once the number of rows is known. The refusal test needs just the
 * phrases and can run earlier. Placeholders are counted in the text before encoding and audio ids
 * after it, so the two checks catch a malformed prompt and an unexpected encoding separately.
 */
#include "models/granite_speech/text/prompt.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "decoding/gpt2_bpe.h"

namespace vestral::models::granite_speech {

namespace {

constexpr std::string_view kDefaultInstruction = "can you transcribe the speech into a written format?";

std::uint64_t count_placeholders(std::string_view text) {
    std::uint64_t n = 0;
    // The search resumes behind each match, so matches don't overlap and every step moves forward.
    for (auto at = text.find(kGraniteAudioPlaceholder); at != std::string_view::npos; at = text.find(kGraniteAudioPlaceholder, at + kGraniteAudioPlaceholder.size())) ++n;
    return n;
}

}  // namespace

std::string GranitePromptError::to_string() const {
    switch (kind) {
        case Kind::PlaceholderCount:
            return fmt::format("granite-speech prompt text must contain exactly one '<|audio|>' placeholder, found {}", found);
        case Kind::AudioTokenCount:
            return fmt::format(
                "granite-speech prompt token count mismatch: tokenized text has {} '<|audio|>' tokens, expected {} (the projector's output token count)",
                found, expected);
        case Kind::Tokenizer: return fmt::format("granite-speech prompt tokenizer error: {}", tokenizer.to_string());
    }
    // Reached only when `kind` holds none of the enumerators.
    return {};
}

std::string granite_prompt_text(std::span<const std::string> phrases) {
    const std::string instruction =
        phrases.empty() ? std::string(kDefaultInstruction) : fmt::format("transcribe the speech to text. Keywords: {}", fmt::join(phrases, ", "));
    return fmt::format("USER: {}{}\n ASSISTANT:", kGraniteAudioPlaceholder, instruction);
}

std::optional<std::string> granite_phrases_refusal(std::span<const std::string> phrases) {
    // Testing the phrases one by one is enough: the placeholder contains neither comma nor space,
    // so joining with ", " can't form one across two phrases. An empty list is accepted.
    if (std::ranges::none_of(phrases, [](const std::string& p) { return p.find(kGraniteAudioPlaceholder) != std::string::npos; })) return std::nullopt;
    return fmt::format("granite-speech hot words cannot hold '{}', the prompt's audio placeholder", kGraniteAudioPlaceholder);
}

std::expected<std::vector<std::uint32_t>, GranitePromptError> tokenize_granite_prompt(const GraniteTokenizer& tokenizer, std::string_view text,
                                                                                     std::uint64_t audio_rows) {
    // Exactly one placeholder is required, which also makes the position found below valid for
    // both substr calls.
    if (const std::uint64_t n = count_placeholders(text); n != 1) return std::unexpected(GranitePromptError{GranitePromptError::Kind::PlaceholderCount, n});
    const std::size_t at = text.find(kGraniteAudioPlaceholder);
    std::string placeholders;
    for (std::uint64_t i = 0; i < audio_rows; ++i) placeholders += kGraniteAudioPlaceholder;
    std::vector<std::uint32_t> ids;
    // The text is cut in three so that special-token handling is on for the repeated placeholder
    // alone. With three rows the middle part is "<|audio|><|audio|><|audio|>", and the text around
    // it is encoded as ordinary characters.
    const std::pair<std::string_view, bool> parts[] = {
        {text.substr(0, at), false}, {placeholders, true}, {text.substr(at + kGraniteAudioPlaceholder.size()), false}};
    for (const auto& [part, special] : parts) {
        auto encoded = decoding::gpt2_bpe_encode(part, tokenizer.tokens, tokenizer.merge_ranks, kGraniteTokenizerLabel, special);
        if (!encoded) {
            GraniteTokenizerError codec{GraniteTokenizerError::Kind::Codec, encoded.error().to_string()};
            return std::unexpected(GranitePromptError{GranitePromptError::Kind::Tokenizer, 0, 0, std::move(codec)});
        }
        ids.insert(ids.end(), encoded->begin(), encoded->end());
    }
    // Counts over all three parts, so an audio id that came out of the surrounding text would
    // break the match as well. The ids must hold one audio token for each projector row, or rows
    // and positions would not line up.
    const auto audio = static_cast<std::uint64_t>(std::ranges::count(ids, kGraniteAudioTokenId));
    if (audio != audio_rows) return std::unexpected(GranitePromptError{GranitePromptError::Kind::AudioTokenCount, audio, audio_rows});
    return ids;
}

}  // namespace vestral::models::granite_speech
