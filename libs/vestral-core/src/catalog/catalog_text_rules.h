#pragma once
// Forms of text that the catalog's checks ask for.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "common/unicode_trim.h"

namespace vestral::catalog {

// Empty once Unicode white space is taken off both ends.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// Not blank, and without white space at either end.
inline bool is_trimmed_text(std::string_view text) {
    return !text.empty() && trim_unicode_whitespace(text).size() == text.size();
}

// Exactly `length` hexadecimal digits of either case.
inline bool is_hex_text(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Exactly `length` lower-case hexadecimal digits.
inline bool is_lower_hex_text(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace vestral::catalog
