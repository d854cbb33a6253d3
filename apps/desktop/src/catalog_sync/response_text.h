#pragma once
// An HTTP body read as text: decoded with the charset its Content-Type names (UTF-8 when none
// or an unknown one is named), a byte-order mark choosing the encoding and being dropped, and
// malformed sequences replaced by U+FFFD. The result is UTF-8.
#include <string>
#include <string_view>

namespace vestral::catalog_sync {

// The lower-cased charset parameter of a Content-Type value, or empty.
std::string content_type_charset(std::string_view content_type);

std::string decode_response_text(std::string_view body, std::string_view content_type);

}  // namespace vestral::catalog_sync
