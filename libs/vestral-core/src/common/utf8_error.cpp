#include "common/utf8_error.h"

#include <fmt/format.h>

#include "common/utf8_decode.h"

namespace vestral {

// The decoder's description of the first invalid sequence, as Rust's Utf8Error words it.
std::optional<std::string> utf8_error_description(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Unit unit = decode_utf8(bytes, i);
        if (unit.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        if (!unit.well_formed) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", unit.length, i);
        i += unit.length;
    }
    return std::nullopt;
}

}  // namespace vestral
