#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding required, no line breaks or white space).
#include <optional>
#include <string>
#include <string_view>

namespace vestral {

// The decoded bytes, or nothing when the text is not canonical padded base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vestral
