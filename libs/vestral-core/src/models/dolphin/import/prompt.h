#pragma once
// The five-token decoder prompt (start, language, region, task, no timestamps) for the request's
// language under the pack's scheme, resolved against the character vocabulary.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestral::models::dolphin {

struct DolphinPromptError {
    enum class Kind : std::uint8_t { UnknownLanguage, MissingControlToken, MissingRegionToken, MissingLanguageToken };
    Kind kind;
    std::string token;  // empty for UnknownLanguage
    std::string language;
    std::string to_string() const;
};

struct DolphinPrompt {
    std::array<std::uint32_t, 5> ids{};
    std::string language;
};

// Trimmed, lower-cased, "zh" when absent or blank.
std::string dolphin_language_code(const std::optional<std::string>& language);

std::expected<DolphinPrompt, DolphinPromptError> build_dolphin_cn_dialect_prompt(std::span<const std::string> vocabulary,
                                                                                const std::optional<std::string>& language);
std::expected<DolphinPrompt, DolphinPromptError> build_dolphin_prompt_token_ids(std::span<const std::string> vocabulary,
                                                                               const std::optional<std::string>& language);

// The codes each scheme advertises, in table order.
std::span<const std::string_view> dolphin_multilingual_codes();
std::span<const std::string_view> dolphin_cn_dialect_codes();

}  // namespace vestral::models::dolphin
