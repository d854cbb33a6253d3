#pragma once
// first, first + 1, ..., first + n - 1: the positions of n new rows after `first` cached ones.
#include <cstdint>
#include <numeric>
#include <vector>

namespace vestral::models::granite_speech {

inline std::vector<std::int32_t> counting_i32(std::uint64_t n, std::int32_t first = 0) {
    std::vector<std::int32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace vestral::models::granite_speech
