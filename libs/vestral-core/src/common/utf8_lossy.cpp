#include "common/utf8_lossy.h"

namespace vestral {

namespace {

struct ByteRange {
    unsigned char low, high;
};

constexpr ByteRange kContinuation{0x80, 0xBF};

// The number of continuation bytes a lead byte needs and the range allowed for the first of
// them; false for a byte that cannot start a sequence.
bool lead_byte(unsigned char b, size_t& continuations, ByteRange& first) {
    first = kContinuation;
    if (b >= 0xC2 && b <= 0xDF) {
        continuations = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        continuations = 2;
        if (b == 0xE0) first = {0xA0, 0xBF};  // no overlongs
        if (b == 0xED) first = {0x80, 0x9F};  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        continuations = 3;
        if (b == 0xF0) first = {0x90, 0xBF};
        if (b == 0xF4) first = {0x80, 0x8F};  // nothing past U+10FFFF
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        size_t continuations = 0;
        ByteRange range{};
        size_t length = 1;
        const bool lead = lead_byte(b, continuations, range);
        if (lead) {
            for (size_t k = 1; k <= continuations && i + k < bytes.size(); ++k) {
                const auto c = static_cast<unsigned char>(bytes[i + k]);
                if (c < range.low || c > range.high) break;
                range = kContinuation;
                ++length;
            }
        }
        if (lead && length == continuations + 1) {
            out.append(bytes.substr(i, length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += length;
    }
    return out;
}

}  // namespace vestral
