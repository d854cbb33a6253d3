// ALiBi slope of a head: 1 without a maximum bias, else the geometric sequence over the heads.
#pragma once

#include <cmath>
#include <cstdint>

namespace ggml_cpu {

inline float alibi_slope(float max_bias, int64_t head, int64_t n_head) {
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    const int64_t n_head_log2 = (int64_t)1 << (int64_t)std::floor(std::log2((double)n_head));
    const float m0 = std::pow(2.0f, -max_bias / (float)n_head_log2);
    const float m1 = std::pow(2.0f, -(max_bias / 2.0f) / (float)n_head_log2);
    return head < n_head_log2 ? std::pow(m0, (float)(head + 1)) : std::pow(m1, (float)(2 * (head - n_head_log2) + 1));
}

} // namespace ggml_cpu
