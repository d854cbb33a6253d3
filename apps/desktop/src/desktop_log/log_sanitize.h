#pragma once
// Reducing text that comes from the front end before it is logged. Limits count characters
// (Unicode scalar values), not bytes.
#include <initializer_list>
#include <string>
#include <string_view>

namespace vestral::desktop_log {

// The first `limit` characters, each control character (U+0000..U+001F, U+007F..U+009F) a space.
std::string collect_limited_chars(std::string_view text, size_t limit);
// As collect_limited_chars, then trimmed of Unicode white space.
std::string sanitize_log_field(std::string_view text, size_t limit);
// The first `limit` kept characters: ASCII letters, digits, '-' and '_'.
std::string collect_identifier_chars(std::string_view text, size_t limit);
// The first `limit` kept characters: ASCII letters, digits, '-', '.', ':' and '_'.
std::string collect_model_chars(std::string_view text, size_t limit);
// The first `limit` kept characters: ASCII letters and digits.
std::string collect_alphanumeric_chars(std::string_view text, size_t limit);
// The trimmed text when it equals one of `allowed` exactly, else "unknown".
std::string pick_allowed_value(std::string_view text, std::initializer_list<std::string_view> allowed);

}  // namespace vestral::desktop_log
