// Ten independent FMA chains of 8 lanes: enough in flight to saturate both FMA pipes.
#include "machine.h"

#include <immintrin.h>

#include <chrono>

namespace bench {

double fma_loop_gflops_avx2(double seconds) {
    __m256 acc[10];
    for (int i = 0; i < 10; ++i) {
        acc[i] = _mm256_set1_ps(0.001f * (float)i);
    }
    // Each chain drifts towards b / (1 - a), about 0.1, so values neither overflow nor decay into
    // slow denormals however long the loop runs.
    const __m256 a = _mm256_set1_ps(0.999999f), b = _mm256_set1_ps(1e-7f);
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    long long rounds = 0;
    while (elapsed < seconds) {
        // The clock is read once per 100000 rounds, which keeps its cost out of the rate.
        for (int r = 0; r < 100000; ++r) {
#pragma GCC unroll 10
            for (int i = 0; i < 10; ++i) {
                acc[i] = _mm256_fmadd_ps(acc[i], a, b);
            }
        }
        rounds += 100000;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    float sink = 0.0f;
    for (int i = 0; i < 10; ++i) {
        sink += _mm256_cvtss_f32(acc[i]);
    }
    volatile float keep = sink;
    (void)keep;
    // A round is 10 registers * 8 lanes * 2 operations = 160 FLOPs.
    return (double)rounds * 10 * 8 * 2 / elapsed * 1e-9;
}

} // namespace bench
