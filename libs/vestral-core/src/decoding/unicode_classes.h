#pragma once
// Unicode classes and scalar walking for the tokenizers and text rules: letters are Alphabetic,
// numbers general category N; white space is common/unicode_trim.h's.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::decoding {

bool is_unicode_letter(char32_t c);     // ASCII letters or Alphabetic
bool is_unicode_number(char32_t c);     // ASCII digits or Nd, Nl, No
bool is_cjk_ideograph(char32_t c);

// Full case mappings of UTF-8 text (ß upper-cases to SS).
std::string full_upper_case(std::string_view text);
std::string full_lower_case(std::string_view text);

struct ScalarAt {
    std::size_t offset;  // byte offset in the text
    std::size_t length;  // bytes
    char32_t value;      // a byte that starts no valid sequence reads as U+FFFD of length 1
};

// The scalar values of UTF-8 text with their byte offsets.
std::vector<ScalarAt> utf8_scalars(std::string_view text);

// Words split at Unicode whitespace joined by single spaces.
std::string collapse_unicode_whitespace(std::string_view text);

}  // namespace vestral::decoding
