// The AVX2 table's integer dot products with AVX-VNNI (256-bit vpdpbusd and vpdpwssd), for CPUs that have it
// with or without AVX-512: one instruction where AVX2 takes its multiplies and the add after them. Compiled
// with those flags: nothing here may run before the CPU check.
#include "../../types/quants.h"
#include "kernels.h"

#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace ggml_cpu {

namespace {

#include "quant_avx2.inc"
#include "streams.inc"

inline __m256i dot4_u8_s8(__m256i acc, __m256i u, __m256i s) {
    return _mm256_dpbusd_avx_epi32(acc, u, s);
}

inline __m256i dot_i16(__m256i acc, __m256i a, __m256i b) {
    return _mm256_dpwssd_avx_epi32(acc, a, b);
}

#include "int_dots_avx2.inc"

} // namespace

void rows_q8_0_q8_0_avx_vnni(int64_t n, const void * x, size_t stride, int64_t rows, const void * y,
                             size_t y_stride, int cols, float * out, size_t out_stride) {
    rows_q8_0_q8_0(n, x, stride, rows, y, y_stride, cols, out, out_stride);
}

float dot_q3_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y) {
    return dot_q3_K_q8_K(n, x, y);
}

float dot_q4_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y) {
    return dot_q4_K_q8_K(n, x, y);
}

float dot_q5_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y) {
    return dot_q5_K_q8_K(n, x, y);
}

float dot_q6_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y) {
    return dot_q6_K_q8_K(n, x, y);
}

} // namespace ggml_cpu
