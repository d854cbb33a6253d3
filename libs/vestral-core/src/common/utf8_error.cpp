#include "common/utf8_error.h"

#include <fmt/format.h>

namespace vestral {

// The decoder's description of the first invalid sequence, as Rust's Utf8Error words it.
std::optional<std::string> utf8_error_description(std::string_view bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = b[i];
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        for (std::size_t k = 1; k < len; ++k) {
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const unsigned char t = b[i + k];
            bool ok = (t & 0xC0) == 0x80;
            if (k == 1 && ok) {
                if (c == 0xE0) ok = t >= 0xA0;
                else if (c == 0xED) ok = t < 0xA0;
                else if (c == 0xF0) ok = t >= 0x90;
                else if (c == 0xF4) ok = t < 0x90;
            }
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace vestral
