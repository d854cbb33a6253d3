#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

// None for well-formed UTF-8; else the description of the first invalid sequence, worded as
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error_description(std::string_view bytes);

}  // namespace vestral
