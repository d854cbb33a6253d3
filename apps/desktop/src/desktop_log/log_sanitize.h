#pragma once
// Reducing text that comes from the front end before it is logged; the character filters
// themselves are those of records/text_sanitizers.h.
#include <initializer_list>
#include <string>
#include <string_view>

namespace vestral::desktop_log {

// The first `limit` characters, each control character a space, then trimmed of Unicode white space.
std::string sanitize_log_field(std::string_view text, size_t limit);
// The trimmed text when it equals one of `allowed` exactly, else "unknown".
std::string pick_allowed_value(std::string_view text, std::initializer_list<std::string_view> allowed);

}  // namespace vestral::desktop_log
