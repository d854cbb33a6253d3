#pragma once
#include <string>
#include <string_view>

namespace vestral {

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by one U+FFFD (the
// replacement practice of the Unicode standard).
std::string utf8_lossy(std::string_view bytes);

}  // namespace vestral
