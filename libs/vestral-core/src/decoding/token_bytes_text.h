#pragma once
// The text of byte-level tokens. Tokens can stop inside a character (a prefix while decoding, or a
// decode cut short by its budget or the repeat guard); the first bytes of that character are left
// out, since the tokens that would finish it are not there.
#include <string>
#include <string_view>

namespace vestral::decoding {

// The bytes as UTF-8 text without an incomplete sequence at their very end; every other invalid
// sequence becomes one U+FFFD.
std::string token_bytes_text(std::string_view bytes);

}  // namespace vestral::decoding
