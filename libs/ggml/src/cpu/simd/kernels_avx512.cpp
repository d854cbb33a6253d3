// AVX-512 table: the float kernels at 512 bits (the matrix-vector row dots at 256); the K-quant dot products
// in their VNNI form where the CPU has avx512_vnni (q3_K's with GFNI where it has gfni too), else from the
// AVX2 table (every AVX-512 CPU has AVX2). q4_0 and q8_0 stay AVX2: their VNNI rows took 1.03-1.3x and
// 1.05-1.18x the AVX2 set's time from memory, and q8_0's row dot against several activation rows must give
// each the bits of its single-row form. Compiled with AVX-512 flags: called only after the CPU check.
#include "../../types/quants.h"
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

inline vf vload_f16(const ggml_fp16_t * p) {
    return (vf)_mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)p));
}

inline vf vload_i8(const int8_t * q) {
    return (vf)_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i *)q)));
}

inline float scale_of(const block_q8_0 & b) {
    return _cvtsh_ss(b.d);
}

void fp16_to_fp32(const ggml_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + L <= n; i += L) {
        vstore(y + i, vload_f16(x + i));
    }
    for (; i < n; ++i) {
        y[i] = _cvtsh_ss(x[i]);
    }
}

// v[j] = lane j of every input: the 16 x 16 block transposed. Pairs, then quads, interleaved within each
// 128-bit lane leave column 4 * L + j of rows 4k .. 4k + 3 in lane L of v[4k + j]; two rounds of lane
// shuffles then gather lane L of the four v[4k + j] into the vector of that column.
inline void transpose16(__m512 v[16]) {
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(v[i], v[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        v[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
        v[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
        v[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
        v[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
    }
    for (int j = 0; j < 4; ++j) {
        const __m512 s0 = _mm512_shuffle_f32x4(v[j], v[4 + j], _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 s1 = _mm512_shuffle_f32x4(v[j], v[4 + j], _MM_SHUFFLE(3, 1, 3, 1));
        const __m512 s2 = _mm512_shuffle_f32x4(v[8 + j], v[12 + j], _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 s3 = _mm512_shuffle_f32x4(v[8 + j], v[12 + j], _MM_SHUFFLE(3, 1, 3, 1));
        t[j] = _mm512_shuffle_f32x4(s0, s2, _MM_SHUFFLE(2, 0, 2, 0));
        t[4 + j] = _mm512_shuffle_f32x4(s1, s3, _MM_SHUFFLE(2, 0, 2, 0));
        t[8 + j] = _mm512_shuffle_f32x4(s0, s2, _MM_SHUFFLE(3, 1, 3, 1));
        t[12 + j] = _mm512_shuffle_f32x4(s1, s3, _MM_SHUFFLE(3, 1, 3, 1));
    }
    for (int i = 0; i < 16; ++i) {
        v[i] = t[i];
    }
}

// A block for transpose_in_blocks<16>: sixteen rows loaded as floats, transposed in registers, stored.
template <class S, class D, class Load, class Store>
auto float_block16(Load load, Store store) {
    return [=](const S * s, int64_t ls, D * d, int64_t ld) {
        __m512 v[16];
        for (int i = 0; i < 16; ++i) {
            v[i] = load(s + i * ls);
        }
        transpose16(v);
        for (int i = 0; i < 16; ++i) {
            store(d + i * ld, v[i]);
        }
    };
}

// Whole 16 x 16 blocks in registers, the partial ones through the AVX2 table's 8 x 8 blocks.
void transpose_32(const uint32_t * src, int64_t lds, int64_t rows, int64_t cols, uint32_t * dst, int64_t ldd) {
    transpose_in_blocks<16>(
        src, lds, rows, cols, dst, ldd,
        float_block16<uint32_t, uint32_t>([](const uint32_t * p) { return _mm512_loadu_ps((const float *)p); },
                                          [](uint32_t * p, __m512 v) { _mm512_storeu_ps((float *)p, v); }),
        kernels_avx2().transpose_32);
}

void transpose_f16_f32(const ggml_fp16_t * src, int64_t lds, int64_t rows, int64_t cols, float * dst, int64_t ldd) {
    transpose_in_blocks<16>(
        src, lds, rows, cols, dst, ldd,
        float_block16<ggml_fp16_t, float>(
            [](const ggml_fp16_t * p) { return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *)p)); },
            [](float * p, __m512 v) { _mm512_storeu_ps(p, v); }),
        kernels_avx2().transpose_f16_f32);
}

void transpose_f32_f16(const float * src, int64_t lds, int64_t rows, int64_t cols, ggml_fp16_t * dst, int64_t ldd) {
    transpose_in_blocks<16>(
        src, lds, rows, cols, dst, ldd,
        float_block16<float, ggml_fp16_t>(
            [](const float * p) { return _mm512_loadu_ps(p); },
            [](ggml_fp16_t * p, __m512 v) {
                _mm256_storeu_si256((__m256i *)p, _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
            }),
        kernels_avx2().transpose_f32_f16);
}

} // namespace

const KernelTable & kernels_avx512() {
    static const KernelTable table = [] {
        KernelTable t = kernels_avx2();
        t.name = "avx512";
        t.width = W;
        t.gemm_tile = vec_gemm_tile;
        // dot_f32 and the f32 and f16 row dots stay AVX2: the matrix-vector products stream their weights from
        // memory, and 512-bit loads of a stream read it slower than 256-bit ones on this class of core
        // (1.05-1.25x the time, aligned or not); short rows in cache gain nothing either.
        t.fp16_to_fp32 = fp16_to_fp32;
        t.attn_scores = vec_attn_scores;
        t.attn_values = vec_attn_values;
        t.lanes_scores = vec_lanes_scores;
        t.lanes_values = vec_lanes_values;
        t.lanes_softmax = vec_lanes_softmax;
        t.max_f32 = vec_max_f32;
        t.exp_sub_sum = vec_exp_sub_sum;
        t.exp2_sub_sum = vec_exp2_sub_sum;
        t.scale_f32 = vec_scale_f32;
        t.sigmoid_f32 = vec_sigmoid_f32;
        t.silu_f32 = vec_silu_f32;
        t.gelu_f32 = vec_gelu_f32;
        t.gelu_erf_f32 = vec_gelu_erf_f32;
        t.tanh_f32 = vec_tanh_f32;
        t.log_f32 = vec_log_f32;
        t.swoosh_f32 = vec_swoosh_f32;
        if (__builtin_cpu_supports("avx512vnni")) {
            t.dot_q3_K_q8_K = dot_q3_K_q8_K_vnni;
            t.dot_q4_K_q8_K = dot_q4_K_q8_K_vnni;
            t.dot_q5_K_q8_K = dot_q5_K_q8_K_vnni;
            t.dot_q6_K_q8_K = dot_q6_K_q8_K_vnni;
            if (__builtin_cpu_supports("gfni")) {
                t.dot_q3_K_q8_K = dot_q3_K_q8_K_gfni;
            }
        }
        t.sum_f32 = vec_sum_f32;
        t.sum_sq_dev_f32 = vec_sum_sq_dev_f32;
        t.norm_apply_f32 = vec_norm_apply_f32;
        // add_f32 and mul_f32 stay AVX2: a plain stream gains nothing from 512 bits, and a row not on a 64-byte
        // boundary splits every access across two lines (1.1x the time aligned, 1.4x not).
        t.transpose_32 = transpose_32;
        t.transpose_f16_f32 = transpose_f16_f32;
        t.transpose_f32_f16 = transpose_f32_f16;
        t.key_scores_f32 = vec_key_scores_f32;
        t.key_scores_f16 = vec_key_scores_f16;
        t.value_sum_f32 = vec_value_sum_f32;
        t.value_sum_f16 = vec_value_sum_f16;
        t.key_scores_q8_0 = vec_key_scores_q8_0;
        t.value_sum_q8_0 = vec_value_sum_q8_0;
        return t;
    }();
    return table;
}

} // namespace ggml_cpu
