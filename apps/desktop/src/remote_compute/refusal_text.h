#pragma once
// What the page shows, and the log keeps, of a paired server's refusal.
#include <cstddef>
#include <string>
#include <string_view>

namespace vestral::remote_compute {

inline constexpr std::size_t kRefusalTextCharacters = 240;

// The body's JSON error.message when it has one, else the start of the body: valid UTF-8 of at
// most kRefusalTextCharacters characters, control characters as spaces, trimmed.
std::string refusal_text(std::string_view body);
// Any other text of the server's the page shows, in the same bounded form.
std::string server_text_excerpt(std::string_view text);

}  // namespace vestral::remote_compute
