/*
 * Recognises Unicode white space in UTF-8 and trims, splits or searches by it, decoding one code
 * point at a time. Malformed bytes count as ordinary text, and the returned views point into the
 * caller's text.
 */
#include "common/unicode_trim.h"

#include <cstdint>

#include "common/text.h"
#include "common/utf8_decode.h"

namespace vestral {

bool is_unicode_whitespace(uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

size_t decode_utf8_at(std::string_view s, size_t i, uint32_t& cp) {
    const Utf8Unit unit = decode_utf8(s, i);
    // cp stays untouched on failure, so callers must look at the length before using it.
    if (!unit.well_formed) return 0;
    cp = unit.scalar;
    return unit.length;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        uint32_t cp = 0;
        size_t len = decode_utf8_at(text, begin, cp);
        if (len == 0 || !is_unicode_whitespace(cp)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Looking only at the part after `begin` keeps the backward scan from crossing into what
        // was already trimmed.
        const size_t start = end - last_utf8_character(text.substr(begin, end - begin)).size();
        uint32_t cp = 0;
        size_t len = decode_utf8_at(text, start, cp);
        // The decoded length must reach exactly to `end`. For 20 80 the last unit is two bytes but
        // the space decodes as one, so the stray 80 stops the trimming and is kept.
        if (len != end - start || !is_unicode_whitespace(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    // A start of npos means that no word is open, so a run of several spaces yields no empty
    // words.
    size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        uint32_t cp = 0;
        size_t len = decode_utf8_at(text, i, cp);
        const bool blank = len != 0 && is_unicode_whitespace(cp);
        // `blank` is settled before the length is raised to 1, so a malformed byte joins the
        // current word while the loop still advances.
        if (len == 0) len = 1;
        if (blank && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (!blank && start == std::string_view::npos) {
            start = i;
        }
        i += len;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::pair<size_t, size_t> last_unicode_whitespace(std::string_view text) {
    // The scan runs forward and each match overwrites the previous one: "a b c" ends with {3, 1}.
    std::pair<size_t, size_t> found{std::string_view::npos, 0};
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        size_t n = decode_utf8_at(text, i, cp);
        if (n == 0) n = 1;
        else if (is_unicode_whitespace(cp)) found = {i, n};
        i += n;
    }
    return found;
}

}  // namespace vestral
