/*
 * Adds sixteen products a round to four lane sums, four neighbours to each lane.
 */
#include "common/dot_product.h"

#include <algorithm>
#include <cstddef>

namespace vestral {

float dot_f32(std::span<const float> a, std::span<const float> b) {
    const std::size_t n = std::min(a.size(), b.size());
    float lanes[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t j = i + 4 * k;
            const float block = a[j] * b[j] + a[j + 1] * b[j + 1] + a[j + 2] * b[j + 2] + a[j + 3] * b[j + 3];
            lanes[k] += block;
        }
    }
    // For n = 35 the blocks cover 0 to 31 and this loop 32 to 34; a longer span's surplus is
    // ignored.
    float tail = 0;
    for (; i < n; ++i) tail += a[i] * b[i];
    return ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3] + tail;
}

}  // namespace vestral
