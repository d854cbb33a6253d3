/*
 * Maps a caller's language to the row numbers of the prompt, and later decides which language the
 * result names. The name that resolving returns feeds the second step, where 'auto' means that the
 * model's own tag may be used.
 */
#include "models/sensevoice/prompt.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::models::sensevoice {
namespace {

constexpr std::pair<std::string_view, std::uint32_t> kLanguageRows[] = {
    {"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12},
};
constexpr std::string_view kTaggedLanguages[] = {"zh", "en", "ja", "ko", "yue"};

}  // namespace

std::expected<SenseVoicePrompt, std::string> resolve_sensevoice_prompt(std::optional<std::string_view> language, bool option) {
    const std::string_view trimmed = language ? trim_unicode_whitespace(*language) : std::string_view{};
    std::string normalised = trimmed.empty() ? std::string("auto") : decoding::full_lower_case(trimmed);
    const auto* row = std::ranges::find(kLanguageRows, normalised, &std::pair<std::string_view, std::uint32_t>::first);
    // The error is the normalised name, ready for the refusal text.
    if (row == std::end(kLanguageRows)) return std::unexpected(std::move(normalised));
    // An option of true flips the last bit, 15 ^ 1 = 14, while false leaves 15. So ' EN ' with
    // option true gives the rows {4, 1, 2, 14}.
    return SenseVoicePrompt{std::move(normalised), option, {row->second, 1, 2, 15u ^ static_cast<std::uint32_t>(option)}};
}

std::string sensevoice_language_refusal(std::string_view language) {
    return fmt::format("language {} is not a language this SenseVoice model supports", language);
}

std::optional<std::string> sensevoice_result_language(std::string_view resolved, const std::optional<std::string>& language_tag) {
    if (resolved != "auto") return std::string(resolved);
    if (language_tag && std::ranges::find(kTaggedLanguages, *language_tag) != std::end(kTaggedLanguages)) return *language_tag;
    return std::nullopt;
}

}  // namespace vestral::models::sensevoice
