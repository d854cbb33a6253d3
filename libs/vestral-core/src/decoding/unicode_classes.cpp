/*
 * Answers ASCII classes by plain comparison and looks the rest up in ICU, whose string type also
 * does the case mapping. Scalar walking steps through the text with decode_utf8, and whitespace
 * collapsing rejoins the words found by the shared splitter.
 */
#include "decoding/unicode_classes.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/unicode_trim.h"
#include "common/utf8_decode.h"

namespace vestral::decoding {

bool is_unicode_letter(char32_t c) {
    // Setting bit 0x20 maps A-Z onto a-z, so one range test covers both cases: 'A' 0x41 becomes
    // 0x61, while '@' 0x40 becomes 0x60 and falls just below 'a'.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_unicode_number(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto mask = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

std::string full_upper_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUpper().toUTF8String(out);
    return out;
}

std::string full_lower_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toLower().toUTF8String(out);
    return out;
}

bool is_cjk_ideograph(char32_t c) {
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F);
}

std::vector<ScalarAt> utf8_scalars(std::string_view text) {
    std::vector<ScalarAt> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Unit unit = decode_utf8(text, i);
        // A malformed byte advances the walk by exactly one, so the bytes after it are still tried
        // as the start of a sequence.
        out.push_back(unit.well_formed ? ScalarAt{i, unit.length, unit.scalar} : ScalarAt{i, 1, 0xFFFD});
        i += out.back().length;
    }
    return out;
}

std::string collapse_unicode_whitespace(std::string_view text) {
    std::string out;
    for (auto word : split_unicode_whitespace(text)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace vestral::decoding
