/*
 * Copies well-formed sequences unchanged and substitutes the rest, relying on the decoder's length
 * to step over each bad part.
 */
#include "common/utf8_lossy.h"

#include "common/utf8_decode.h"

namespace vestral {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Unit unit = decode_utf8(bytes, i);
        if (unit.well_formed) {
            out.append(bytes.substr(i, unit.length));
        } else {
            // One bad byte becomes three, so the output can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
        }
        i += unit.length;
    }
    return out;
}

}  // namespace vestral
