/*
 * Splits a tensor suffix at its first dot and reads the part before it as a 64-bit layer number.
 */
#include "pack_import/layer_tensor_suffix.h"

#include <fmt/format.h>

namespace vestral::pack_import {

std::expected<LayerTensorSuffix, std::string> parse_layer_tensor_suffix(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::unexpected(fmt::format("invalid layer tensor suffix '{}'", text));
    std::string_view digits = text.substr(0, dot);
    auto refuse = [&](const char* reason) {
        return std::unexpected(fmt::format("invalid numeric layer index in tensor suffix '{}': {}", text, reason));
    };
    if (digits.empty()) return refuse("cannot parse integer from empty string");
    // Only one sign is dropped: "+3.w" gives 3, while "++3.w" fails at the second '+'.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return refuse("invalid digit found in string");
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return refuse("invalid digit found in string");
        // 18446744073709551615 still fits; one more is refused instead of wrapping.
        if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) || __builtin_add_overflow(n, std::uint64_t(c - '0'), &n)) {
            return refuse("number too large to fit in target type");
        }
    }
    // The rest is a view into `text`, which must outlive it; "3." leaves it empty.
    return LayerTensorSuffix{n, text.substr(dot + 1)};
}

}  // namespace vestral::pack_import
