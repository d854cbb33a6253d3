// OpenBLAS as the reference for the f32 GEMM and GEMV cases: built only where OpenBLAS is installed.
#pragma once

#include <cstdint>

namespace bench {

// out [N x M] = x [N x K] times w [M x K] transposed (row-major, as ggml_mul_mat lays them out), on
// `threads` OpenBLAS threads.
void openblas_sgemm(const float * x, const float * w, float * out, int64_t N, int64_t K, int64_t M, int threads);
// out [M] = w [M x K] times x [K].
void openblas_sgemv(const float * x, const float * w, float * out, int64_t K, int64_t M, int threads);

} // namespace bench
