// The read pass's inner loop in 32-byte loads: in 8-byte loads one thread keeps fewer lines in flight
// and reads ~20 % below what the runtime's vector kernels reach.
#include "machine.h"

#include <immintrin.h>

namespace bench {

uint64_t sum_four_parts_avx2(const uint64_t * a, size_t stride, size_t part) {
    const uint64_t *b = a + stride, *d = b + stride, *e = d + stride;
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    size_t w = 0;
    const auto line = [](const uint64_t * p) {
        return _mm256_add_epi64(_mm256_loadu_si256((const __m256i *)p), _mm256_loadu_si256((const __m256i *)(p + 4)));
    };
    for (; w + 8 <= part; w += 8) { // a cache line of each part per step
        s0 = _mm256_add_epi64(s0, line(a + w));
        s1 = _mm256_add_epi64(s1, line(b + w));
        s2 = _mm256_add_epi64(s2, line(d + w));
        s3 = _mm256_add_epi64(s3, line(e + w));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256((__m256i *)lanes, _mm256_add_epi64(_mm256_add_epi64(s0, s1), _mm256_add_epi64(s2, s3)));
    uint64_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; w < part; ++w) {
        s += a[w] + b[w] + d[w] + e[w];
    }
    return s;
}

} // namespace bench
