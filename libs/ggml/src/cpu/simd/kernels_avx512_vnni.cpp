// Quantised row dots with AVX-512 VNNI: 64 weights per instruction, the byte products summed into i32 lanes
// (dpbusd) or the pair sums weighted by the scales and accumulated in one step (dpwssd). Compiled with those
// flags: called only after the CPU check, and nothing here is shared with other units.
#include "../../types/quants.h"
#include "kernels.h"

// GCC 12 flags its own AVX-512 conversion and reduction helpers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstring>

namespace ggml_cpu {

namespace {

#include "quant_avx2.inc"

inline __m512i join(__m256i lo, __m256i hi) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// s0 in the low eight lanes, s1 in the high eight.
inline __m512 join_scales(float s0, float s1) {
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(_mm256_set1_ps(s0))),
                                               _mm256_castps_pd(_mm256_set1_ps(s1)), 1));
}

// Signed bytes times signed bytes, summed by fours into 16 i32 lanes: |x| times y with the sign of x.
// (y is never -128: the activation quantisers stop at -127.)
inline __m512i dot_s8_s8(__m512i x, __m512i y) {
    const __mmask64 negative = _mm512_movepi8_mask(x);
    const __m512i signed_y = _mm512_mask_sub_epi8(y, negative, _mm512_setzero_si512(), y);
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(x), signed_y);
}

// Activation blocks b (and b + 1 when `two`) of a q8_0 row as one vector, the missing half zero.
inline __m512i activations_q8_0(const block_q8_0 * y, bool two) {
    const __m256i lo = _mm256_loadu_si256((const __m256i *)y[0].qs);
    return two ? join(lo, _mm256_loadu_si256((const __m256i *)y[1].qs)) : _mm512_zextsi256_si512(lo);
}

inline __m512i pair_q8_0(const block_q8_0 * x, const block_q8_0 * y, bool two) {
    const __m256i lo = _mm256_loadu_si256((const __m256i *)x[0].qs);
    const __m512i levels = two ? join(lo, _mm256_loadu_si256((const __m256i *)x[1].qs)) : _mm512_zextsi256_si512(lo);
    return dot_s8_s8(levels, activations_q8_0(y, two));
}

// q4_0: unsigned nibbles times the activations, less 8 times the activations' sums.
inline __m512i pair_q4_0(const block_q4_0 * x, const block_q8_0 * y, bool two) {
    const __m128i q0 = _mm_loadu_si128((const __m128i *)x[0].qs);
    const __m256i n0 = _mm256_set_m128i(_mm_srli_epi16(q0, 4), q0);
    __m512i nibbles = _mm512_zextsi256_si512(n0);
    if (two) {
        const __m128i q1 = _mm_loadu_si128((const __m128i *)x[1].qs);
        nibbles = join(n0, _mm256_set_m128i(_mm_srli_epi16(q1, 4), q1));
    }
    nibbles = _mm512_and_si512(nibbles, _mm512_set1_epi8(0x0F));
    const __m512i yv = activations_q8_0(y, two);
    return _mm512_sub_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), nibbles, yv),
                            _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_set1_epi8(8), yv));
}

// Blocks of 32 two at a time, four per step on two accumulators.
template <typename X, __m512i (*PAIR)(const X *, const block_q8_0 *, bool)>
float dot_blocks_q8_0(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const X *)vx;
    const auto * y = (const block_q8_0 *)vy;
    const int64_t nb = n / QK8_0;
    auto scales = [&](int64_t b, bool two) {
        return join_scales(fp16(x[b].d) * fp16(y[b].d), two ? fp16(x[b + 1].d) * fp16(y[b + 1].d) : 0.0f);
    };
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    int64_t b = 0;
    for (; b + 4 <= nb; b += 4) {
        prefetch_ahead(&x[b], 4 * sizeof(X));
        a0 = _mm512_fmadd_ps(scales(b, true), _mm512_cvtepi32_ps(PAIR(x + b, y + b, true)), a0);
        a1 = _mm512_fmadd_ps(scales(b + 2, true), _mm512_cvtepi32_ps(PAIR(x + b + 2, y + b + 2, true)), a1);
    }
    for (; b < nb; b += 2) {
        const bool two = b + 1 < nb;
        a0 = _mm512_fmadd_ps(scales(b, two), _mm512_cvtepi32_ps(PAIR(x + b, y + b, two)), a0);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}

// i16 scales for the 64 values 64 g.. of a super-block whose 16 scales (bytes, one per 16 values) are sc16:
// scale 4 g + i over lanes 8 i.. 8 i + 7, as the pair sums of maddubs line up with them.
inline __m512i scales_of_64_by_16(__m128i sc16, int g) {
    const __m256i base = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                          3, 3, 3, 3, 3, 3);
    const __m256i index = _mm256_add_epi8(base, _mm256_set1_epi8((char)(4 * g)));
    return _mm512_cvtepi8_epi16(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(sc16), index));
}

// The same for scales of 32 values (q4_K, q5_K: 8 scales as bytes 0..7 of sc8): scale 2 g over lanes 0..15,
// scale 2 g + 1 over lanes 16..31.
inline __m512i scales_of_64_by_32(__m128i sc8, int g) {
    const __m256i base = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 1, 1);
    const __m256i index = _mm256_add_epi8(base, _mm256_set1_epi8((char)(2 * g)));
    return _mm512_cvtepu8_epi16(_mm256_shuffle_epi8(_mm256_broadcastsi128_si256(sc8), index));
}

// acc + the pair sums of unsigned levels times activations, weighted by the i16 scales.
inline __m512i dot_scaled(__m512i acc, __m512i levels, const int8_t * y, __m512i scales) {
    return _mm512_dpwssd_epi32(acc, _mm512_maddubs_epi16(levels, _mm512_loadu_si512((const void *)y)), scales);
}

template <bool FIVE>
float dot_qkx_q8_K(int64_t n, const uint8_t * base, size_t block_bytes, const void * vy) {
    const auto * y = (const block_q8_K *)vy;
    __m512 acc = _mm512_setzero_ps();
    __m128 acc_min = _mm_setzero_ps();
    for (int64_t b = 0; b < n / QK_K; ++b) {
        const uint8_t * blk = base + b * block_bytes;
        prefetch_ahead(blk, block_bytes);
        SuperBlockK4 k4 = open_k4<FIVE>(blk, y[b], acc_min);
        __m512i sum = _mm512_setzero_si512();
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            __m256i lo, hi;
            levels_qkx<FIVE>(k4.qs, j, k4.hbits, lo, hi);
            sum = dot_scaled(sum, join(lo, hi), y[b].qs + 64 * j, scales_of_64_by_32(k4.sc_mins, j));
        }
        acc = _mm512_fmadd_ps(_mm512_set1_ps(k4.d), _mm512_cvtepi32_ps(sum), acc);
    }
    return _mm512_reduce_add_ps(acc) - hsum_ps128(acc_min);
}

float dot_q6_K(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q6_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    float total = 0.0f;
    for (int64_t b = 0; b < n / QK_K; ++b) {
        prefetch_ahead(&x[b], sizeof(block_q6_K));
        const __m128i sc = _mm_loadu_si128((const __m128i *)x[b].scales);
        // Levels are stored plus 32: 32 * sum(scale * bsum) comes out.
        const __m256i offset =
            _mm256_madd_epi16(_mm256_cvtepi8_epi16(sc), _mm256_loadu_si256((const __m256i *)y[b].bsums));
        __m512i sum = _mm512_setzero_si512();
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            __m256i q[4];
            levels_q6_K(x[b], half, q);
            sum = dot_scaled(sum, join(q[0], q[1]), y[b].qs + 128 * half, scales_of_64_by_16(sc, 2 * half));
            sum = dot_scaled(sum, join(q[2], q[3]), y[b].qs + 128 * half + 64, scales_of_64_by_16(sc, 2 * half + 1));
        }
        const int32_t s = _mm512_reduce_add_epi32(sum) - 32 * _mm512_reduce_add_epi32(_mm512_zextsi256_si512(offset));
        total += fp16(x[b].d) * y[b].d * (float)s;
    }
    return total;
}

// Steps 2 and 3 of each chunk come times 16 and sum apart; the super-block's integer sum is taken 16 times,
// exact, and the factor goes out with the float scale.
float dot_q3_K(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q3_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    float total = 0.0f;
    for (int64_t b = 0; b < n / QK_K; ++b) {
        prefetch_ahead(&x[b], sizeof(block_q3_K));
        const __m128i sc = scales_q3_K(x[b].scales);
        // Levels are stored plus 4: 4 * sum(scale * bsum) comes out.
        const __m256i offset =
            _mm256_madd_epi16(_mm256_cvtepi8_epi16(sc), _mm256_loadu_si256((const __m256i *)y[b].bsums));
        __m512i sum_lo = _mm512_setzero_si512(), sum_hi = _mm512_setzero_si512(); // steps 0, 1 | steps 2, 3
#pragma GCC unroll 2
        for (int chunk = 0; chunk < 2; ++chunk) {
            __m256i levels[4];
            levels_q3_K(x[b], chunk, levels);
            sum_lo = dot_scaled(sum_lo, join(levels[0], levels[1]), y[b].qs + 128 * chunk,
                                scales_of_64_by_16(sc, 2 * chunk));
            sum_hi = dot_scaled(sum_hi, join(levels[2], levels[3]), y[b].qs + 128 * chunk + 64,
                                scales_of_64_by_16(sc, 2 * chunk + 1));
        }
        const int32_t s16 = 16 * _mm512_reduce_add_epi32(sum_lo) + _mm512_reduce_add_epi32(sum_hi) -
                            64 * _mm512_reduce_add_epi32(_mm512_zextsi256_si512(offset));
        total += fp16(x[b].d) * y[b].d * (1.0f / 16) * (float)s16;
    }
    return total;
}

} // namespace

float dot_q4_0_q8_0_vnni(int64_t n, const void * x, const void * y) {
    return dot_blocks_q8_0<block_q4_0, pair_q4_0>(n, x, y);
}

float dot_q8_0_q8_0_vnni(int64_t n, const void * x, const void * y) {
    return dot_blocks_q8_0<block_q8_0, pair_q8_0>(n, x, y);
}

float dot_q3_K_q8_K_vnni(int64_t n, const void * x, const void * y) {
    return dot_q3_K(n, x, y);
}

float dot_q4_K_q8_K_vnni(int64_t n, const void * x, const void * y) {
    return dot_qkx_q8_K<false>(n, (const uint8_t *)x, sizeof(block_q4_K), y);
}

float dot_q5_K_q8_K_vnni(int64_t n, const void * x, const void * y) {
    return dot_qkx_q8_K<true>(n, (const uint8_t *)x, sizeof(block_q5_K), y);
}

float dot_q6_K_q8_K_vnni(int64_t n, const void * x, const void * y) {
    return dot_q6_K(n, x, y);
}

} // namespace ggml_cpu
