/*
 * Checks words by length and character set, and reduces an empty or "auto" language to none so
 * callers see only a named one.
 */
#include "ascii_words.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"

namespace vestral::kernel {

bool is_ascii_word(std::string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        // std::isalnum follows the locale, so the ASCII test keeps a byte such as 0xC3 from
        // passing as a letter.
        return c < 0x80 && (std::isalnum(c) || c == '-' || c == '_');
    });
}

std::optional<std::string> language_refusal(std::string_view language) {
    if (is_ascii_word(language, 32)) return std::nullopt;
    return "is not a language code";
}

std::optional<std::string> named_language(const std::optional<std::string>& language) {
    if (!language || language->empty() || equals_ignore_ascii_case(*language, "auto")) return std::nullopt;
    return language;
}

}  // namespace vestral::kernel
