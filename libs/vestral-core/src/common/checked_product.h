#pragma once
// Byte counts that must stay below a bound (a signed 64-bit count, or a share of one).
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace vestral {

// The product of the factors; none when it overflows or reaches `limit`.
inline std::optional<std::uint64_t> checked_product_below(std::initializer_list<std::uint64_t> factors, std::uint64_t limit) {
    std::uint64_t out = 1;
    for (auto f : factors) {
        if (__builtin_mul_overflow(out, f, &out)) return std::nullopt;
    }
    if (out >= limit) return std::nullopt;
    return out;
}

}  // namespace vestral
