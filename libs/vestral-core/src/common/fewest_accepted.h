#pragma once
// The fewest of 1..upper that a predicate accepts, for a predicate that accepts every count above
// one it accepts (a front end's frame count over its input length, say).
#include <cstdint>
#include <optional>

namespace vestral {

template <class Accepts>
std::optional<std::uint64_t> fewest_accepted(std::uint64_t upper, Accepts accepts) {
    if (upper == 0 || !accepts(upper)) return std::nullopt;
    std::uint64_t refused = 0;  // the largest count known to be refused (0: none)
    while (upper - refused > 1) {
        const std::uint64_t middle = refused + (upper - refused) / 2;
        (accepts(middle) ? upper : refused) = middle;
    }
    return upper;
}

}  // namespace vestral
