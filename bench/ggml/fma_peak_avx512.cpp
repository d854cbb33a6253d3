// Twelve independent FMA chains of 16 lanes: enough in flight to saturate the 512-bit FMA pipes.
#include "machine.h"

#include <immintrin.h>

#include <chrono>

namespace bench {

// Needs a CPU with AVX-512F; widest_kernel_set() checks for it before naming this set.
double fma_loop_gflops_avx512(double seconds) {
    __m512 acc[12];
    for (int i = 0; i < 12; ++i) {
        acc[i] = _mm512_set1_ps(0.001f * (float)i);
    }
    const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    long long rounds = 0;
    while (elapsed < seconds) {
        for (int r = 0; r < 100000; ++r) {
#pragma GCC unroll 12
            for (int i = 0; i < 12; ++i) {
                acc[i] = _mm512_fmadd_ps(acc[i], a, b);
            }
        }
        rounds += 100000;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Summing a lane of every chain into a volatile makes all twelve results observable, so the
    // compiler cannot drop the timed loop.
    float sink = 0.0f;
    for (int i = 0; i < 12; ++i) {
        sink += _mm512_cvtss_f32(acc[i]);
    }
    volatile float keep = sink;
    (void)keep;
    // A round is 12 * 16 * 2 = 384 FLOPs, so one batch of 100000 is 38.4 million.
    return (double)rounds * 12 * 16 * 2 / elapsed * 1e-9;
}

} // namespace bench
