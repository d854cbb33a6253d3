/*
 * Decodes four characters at a time into a 24-bit group and emits its three bytes, or fewer for a
 * padded last group. The first character outside the alphabet rejects the whole text.
 */
#include "common/base64.h"

#include <cstdint>

namespace vestral {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes and decodes to an empty string, not to none.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Padding counts as zero bits; a '=' anywhere else has no sextet and fails. "QQ=="
            // gives pad 2, group 0x410000 and the single byte 'A', while "QR==" gives 0x411000 and
            // is refused below.
            int v = k >= 4 - static_cast<std::size_t>(pad) ? 0 : sextet(text[i + k]);
            if (v < 0) return std::nullopt;
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        // Canonical form: the bits hidden by padding must be zero.
        if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return out;
}

}  // namespace vestral
