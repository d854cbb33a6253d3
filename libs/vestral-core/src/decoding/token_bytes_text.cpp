/*
 * Walks the bytes unit by unit to find where a truncated character starts, then passes only the
 * bytes before it to the lossy conversion.
 */
#include "decoding/token_bytes_text.h"

#include "common/utf8_decode.h"
#include "common/utf8_lossy.h"

namespace vestral::decoding {

std::string token_bytes_text(std::string_view bytes) {
    std::size_t whole = bytes.size();
    for (std::size_t at = 0; at < bytes.size();) {
        const Utf8Unit unit = decode_utf8(bytes, at);
        if (unit.truncated) whole = at;
        at += unit.length;
    }
    return utf8_lossy(bytes.substr(0, whole));
}

}  // namespace vestral::decoding
