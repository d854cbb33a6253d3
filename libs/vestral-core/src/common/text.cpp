/*
 * Provides ASCII case folding and trimming that ignore the locale, UTF-8 checks and cuts, and
 * hexadecimal output. The UTF-8 cutting functions return views into the caller's text, which must
 * outlive them, while the other text results are fresh strings.
 */
#include "common/text.h"

#include "common/utf8_decode.h"

namespace vestral {

namespace {
// Bytes outside A to Z, including those of multi-byte characters, pass through unchanged, so
// lowering keeps UTF-8 intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string trim_ascii(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Unit unit = decode_utf8(bytes, i);
        if (!unit.well_formed) return false;
        i += unit.length;
    }
    return true;
}

std::string_view utf8_head(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out, in range thanks to the size check above. If it is a
    // continuation byte, the cut would split a character, so the end moves back: C3 A9 with a
    // limit of 1 gives an empty head.
    std::size_t end = max_bytes;
    while (end > 0 && is_continuation_byte(text[end])) --end;
    return text.substr(0, end);
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
    // The start only moves forward, so the tail may be shorter than the limit but never longer: C3
    // A9 41 with a limit of 2 gives just 41.
    std::size_t start = text.size() > max_bytes ? text.size() - max_bytes : 0;
    while (start < text.size() && is_continuation_byte(text[start])) ++start;
    return text.substr(start);
}

std::string_view last_utf8_character(std::string_view text) {
    // The head before the last byte, cut at a character, ends where the last character begins.
    return text.empty() ? text : text.substr(utf8_head(text, text.size() - 1).size());
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string hex_number(unsigned __int128 value) {
    std::string out;
    // The body runs before the test so that zero still yields one digit. Digits come out lowest
    // first and go in at the front: 0x1f inserts "f", then "1".
    do {
        out.insert(out.begin(), "0123456789abcdef"[static_cast<unsigned>(value & 0xF)]);
        value >>= 4;
    } while (value != 0);
    return out;
}

}  // namespace vestral
