#pragma once
// The one UTF-8 decoder, so every reader of text agrees on what is well-formed.
#include <cstddef>
#include <string_view>

namespace vestral {

struct Utf8Unit {
    std::size_t length;  // bytes of the sequence, or of the maximal ill-formed subpart (at least 1)
    char32_t scalar;     // the code point when well-formed, else 0
    bool well_formed;
    bool truncated;      // ill-formed only because the text ended inside the sequence
};

// What starts at byte `at` (< text.size()). Overlongs, surrogates and values past U+10FFFF are
// ill-formed, and a byte that cannot continue the sequence is never part of it.
Utf8Unit decode_utf8(std::string_view text, std::size_t at);

}  // namespace vestral
