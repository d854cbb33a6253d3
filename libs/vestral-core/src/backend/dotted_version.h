#pragma once
// Driver versions as records and the catalog write them: 1 to 64 bytes of ASCII digit groups
// separated by single full stops (560.94, 31.0.101.5333).
#include <string_view>

namespace vestral::backend {

constexpr bool is_dotted_decimal_version(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    bool group_has_digit = false;
    for (const char c : text) {
        if (c == '.') {
            if (!group_has_digit) return false;
            group_has_digit = false;
        } else if (c >= '0' && c <= '9') {
            group_has_digit = true;
        } else {
            return false;
        }
    }
    return group_has_digit;
}

}  // namespace vestral::backend
