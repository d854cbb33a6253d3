#pragma once
#include <string_view>

namespace vestral {

// Equal in length and bytes, in a time that tells nothing of where they differ: for a secret a
// peer presents (tokens, request ids).
bool same_secret(std::string_view a, std::string_view b);

}  // namespace vestral
