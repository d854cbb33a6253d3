#pragma once
// Character filters for text that reaches log lines, file names and multipart headers. Each walks
// the input by Unicode scalar value; limits count characters, never bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace vestral::desktop {

// Whether the text holds a control character (C0, DEL or C1).
bool has_control_character(std::string_view text);
// The first `limit` characters, each control character written as a space.
std::string collect_limited_chars(std::string_view text, std::size_t limit);
// Each control character written as a space.
std::string control_to_space(std::string_view text);
// Control characters dropped, except tab, line feed and carriage return.
std::string strip_control_keep_breaks(std::string_view text);
// At most `limit` kept characters of ASCII letters, digits, '-' and '_'.
std::string log_token(std::string_view text, std::size_t limit);
// At most `limit` kept characters of ASCII letters, digits, '-', '.', ':' and '_'.
std::string log_model_token(std::string_view text, std::size_t limit);
// At most `limit` kept ASCII letters and digits.
std::string alnum_token(std::string_view text, std::size_t limit);
// ASCII letters and digits kept, every other character written as '-'.
std::string dash_token(std::string_view text);
// For a double-quoted header parameter: CR and LF dropped, '"' and '\' escaped with a backslash.
std::string quoted_string_escape(std::string_view text);

}  // namespace vestral::desktop
