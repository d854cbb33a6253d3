#pragma once
// The short ASCII words requests name: transcription ids and language codes. The file forms and a
// live session check a language with the same rule.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::kernel {

// 1 to `max` ASCII letters, digits, '-' or '_'.
bool is_ascii_word(std::string_view text, std::size_t max);

// Why a language a request names is refused, in a sentence's tail after the field's name; none
// when it is taken.
std::optional<std::string> language_refusal(std::string_view language);

// The language a request names for its audio; none for an empty one or for "auto", which asks for
// it to be detected. "auto" in any case: the families take every code without regard to case.
std::optional<std::string> named_language(const std::optional<std::string>& language);

}  // namespace vestral::kernel
