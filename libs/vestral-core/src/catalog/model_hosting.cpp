#include "catalog/model_hosting.h"

#include "common/utf8_decode.h"

namespace vestral::catalog {

bool usable_hosting_token(std::string_view token) {
    if (token.size() > kMaxHostingTokenBytes) return false;
    for (std::size_t at = 0; at < token.size();) {
        const Utf8Unit unit = decode_utf8(token, at);
        // A byte of no valid sequence is no control character.
        const char32_t c = unit.well_formed ? unit.scalar : U'\uFFFD';
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
        at += unit.length;
    }
    return true;
}

}  // namespace vestral::catalog
