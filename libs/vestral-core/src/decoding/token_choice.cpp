/*
 * Two independent passes over a row of logits: one picks an index by comparing float bits as
 * integers, the other computes a softmax probability for a given index, which must lie within the
 * row.
 */
#include "decoding/token_choice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vestral::decoding {

std::optional<std::size_t> finite_argmax(std::span<const float> logits) {
    // IEEE total order as a signed key: -0.0 ranks below +0.0.
    const auto key = [](float v) {
        const auto bits = std::bit_cast<std::int32_t>(v);
        // Negative floats grow in magnitude as their bits grow, so flipping the lower 31 bits
        // reverses them and puts -1 above -2.
        return bits < 0 ? bits ^ 0x7FFF'FFFF : bits;
    };
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (std::isfinite(logits[i]) && (!best || key(logits[i]) >= key(logits[*best]))) best = i;
    }
    return best;
}

float token_probability(std::span<const float> logits, std::size_t token) {
    float m = -std::numeric_limits<float>::infinity();
    for (float v : logits) {
        if (!std::isnan(v) && v > m) m = v;
    }
    if (!std::isfinite(m)) return 0.0f;
    float sum = 0.0f;
    // With the maximum subtracted, no exponent is above 0 and no term exceeds 1. A NaN logit,
    // skipped in the search for the maximum, makes the sum NaN here and the result 0.
    for (float v : logits) sum += std::exp(v - m);
    if (!std::isfinite(sum) || !(sum > 0.0f)) return 0.0f;
    return std::min(1.0f, std::exp(logits[token] - m) / sum);
}

}  // namespace vestral::decoding
