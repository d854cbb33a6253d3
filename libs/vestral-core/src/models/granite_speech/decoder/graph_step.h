#pragma once
// 0, 1, ..., n - 1: the positions and rows of a whole prompt.
#include <cstdint>
#include <numeric>
#include <vector>

namespace vestral::models::granite_speech {

inline std::vector<std::int32_t> counting_i32(std::uint64_t n) {
    std::vector<std::int32_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

}  // namespace vestral::models::granite_speech
