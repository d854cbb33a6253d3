// AVX-512 table: the float kernels at 512 bits; the integer dot products in their VNNI form where the CPU
// has avx512_vnni, else from the AVX2 table (every AVX-512 CPU has AVX2). Compiled with AVX-512 flags:
// called only after the CPU check.
#include "kernels.h"

// GCC 12 flags its own AVX-512 conversion and reduction helpers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cmath>

namespace ggml_cpu {

namespace {

#define VEC_BYTES 64
#include "vec.inc"
#undef VEC_BYTES

void fp16_to_fp32(const ggml_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(x + i))));
    }
    for (; i < n; ++i) {
        y[i] = _cvtsh_ss(x[i]);
    }
}

float dot_f16_f32(const ggml_fp16_t * x, const float * y, int64_t n) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        a0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(x + i))), _mm512_loadu_ps(y + i),
                             a0);
        a1 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)(x + i + 16))),
                             _mm512_loadu_ps(y + i + 16), a1);
    }
    float s = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
    for (; i < n; ++i) {
        s += _cvtsh_ss(x[i]) * y[i];
    }
    return s;
}

} // namespace

const KernelTable & kernels_avx512() {
    static const KernelTable table = [] {
        KernelTable t = kernels_avx2();
        t.name = "avx512";
        t.width = W;
        t.gemm_tile = vec_gemm_tile;
        t.dot_f32 = vec_dot_f32;
        t.dot_f16_f32 = dot_f16_f32;
        t.fp16_to_fp32 = fp16_to_fp32;
        t.attn_scores = vec_attn_scores;
        t.attn_values = vec_attn_values;
        t.max_f32 = vec_max_f32;
        t.exp_sub_sum = vec_exp_sub_sum;
        t.exp2_sub_sum = vec_exp2_sub_sum;
        t.scale_f32 = vec_scale_f32;
        t.sigmoid_f32 = vec_sigmoid_f32;
        t.silu_f32 = vec_silu_f32;
        t.gelu_f32 = vec_gelu_f32;
        t.gelu_erf_f32 = vec_gelu_erf_f32;
        t.tanh_f32 = vec_tanh_f32;
        if (__builtin_cpu_supports("avx512vnni")) {
            t.dot_q4_0_q8_0 = dot_q4_0_q8_0_vnni;
            t.dot_q8_0_q8_0 = dot_q8_0_q8_0_vnni;
            t.dot_q3_K_q8_K = dot_q3_K_q8_K_vnni;
            t.dot_q4_K_q8_K = dot_q4_K_q8_K_vnni;
            t.dot_q5_K_q8_K = dot_q5_K_q8_K_vnni;
            t.dot_q6_K_q8_K = dot_q6_K_q8_K_vnni;
        }
        t.sum_f32 = vec_sum_f32;
        t.sum_sq_dev_f32 = vec_sum_sq_dev_f32;
        t.norm_apply_f32 = vec_norm_apply_f32;
        // add_f32 and mul_f32 stay AVX2: a plain stream gains nothing from 512 bits, and a row not on a 64-byte
        // boundary splits every access across two lines (1.1x the time aligned, 1.4x not).
        return t;
    }();
    return table;
}

} // namespace ggml_cpu
