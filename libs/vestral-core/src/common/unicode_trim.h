#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral {

// Removes leading and trailing Unicode white space (the White_Space property) from UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// The White_Space property.
bool is_unicode_whitespace(uint32_t cp);
// The runs of text between Unicode white space; a malformed byte stands alone and is no space.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);
// The byte offset and length of the last white-space code point, {npos, 0} without one; a
// malformed byte is no space. Token files split "<token> <id>" there.
std::pair<size_t, size_t> last_unicode_whitespace(std::string_view text);
// Decodes the code point starting at i; returns its length, 0 for a malformed sequence.
size_t decode_utf8_at(std::string_view s, size_t i, uint32_t& cp);

}  // namespace vestral
