#pragma once
// Byte-level decoders turn the first bytes of a character whose last bytes are still to come into
// U+FFFD; text decoded from a token prefix shows what is there so far without them.
#include <string_view>

namespace vestral::decoding {

// The text without the replacement characters at its end.
std::string_view shown_so_far(std::string_view prefix_text);

}  // namespace vestral::decoding
