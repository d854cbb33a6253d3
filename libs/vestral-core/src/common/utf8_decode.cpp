/*
 * Decodes one UTF-8 sequence: the lead byte sets how many continuation bytes must follow, and each
 * adds six bits. The returned length is at least 1, so a loop that steps by it advances even over
 * malformed input.
 */
#include "common/utf8_decode.h"

namespace vestral {

Utf8Unit decode_utf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, lead, true, false};
    std::size_t continuations = 0;
    char32_t scalar = 0;
    // The range allowed for the first continuation byte shuts out overlongs, surrogates and
    // values past U+10FFFF; later ones take any continuation byte.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1, scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2, scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3, scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Stray continuation bytes and the leads C0, C1 and F5 to FF end up here.
        return {1, 0, false, false};
    }
    for (std::size_t k = 1; k <= continuations; ++k) {
        // E2 82 at the end of the text gives length 2 and truncated.
        if (at + k == text.size()) return {k, 0, false, true};
        const auto b = static_cast<unsigned char>(text[at + k]);
        // The offending byte is left for the next call: E2 41 gives length 1, then "A" decodes
        // normally.
        if (b < low || b > high) return {k, 0, false, false};
        scalar = (scalar << 6) | (b & 0x3F);
        low = 0x80, high = 0xBF;
    }
    return {continuations + 1, scalar, true, false};
}

}  // namespace vestral
