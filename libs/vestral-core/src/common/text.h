#pragma once
// Small text helpers shared by every subsystem.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vestral {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
std::string to_ascii_lower(std::string_view text);
// Without leading and trailing blanks, tabs and line ends.
std::string trim_ascii(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The longest head of UTF-8 text within `max_bytes` that splits no character.
std::string_view utf8_head(std::string_view text, std::size_t max_bytes);
// The longest tail of UTF-8 text within `max_bytes` that begins on a character: continuation
// bytes at its start are left out even when the whole text fits.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);
// The last character: the last byte with the continuation bytes before it (empty for an empty
// text, all of it when it is continuation bytes only).
std::string_view last_utf8_character(std::string_view text);

// Lower-case hexadecimal of bytes.
std::string hex_lower(std::span<const unsigned char> bytes);
// Lower-case hexadecimal of a number, without leading zeros ("0" for zero).
std::string hex_number(unsigned __int128 value);


}  // namespace vestral
