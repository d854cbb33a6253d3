#include "records/capture_event_payloads.h"

#include <cstddef>

namespace vestral::desktop {

bool is_function_key_name(std::string_view name) {
    if (!name.starts_with('F')) return false;
    std::string_view digits = name.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 24) return false;
    }
    return value >= 1;
}

}  // namespace vestral::desktop
