// K-quant row dots with AVX-512 VNNI: 64 weights per instruction, the byte products summed into i32 lanes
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
#include "quant_q3_K_avx512.inc"

inline __m512i join(__m256i lo, __m256i hi) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Lane l of scale_index<SPAN>.at[g]: the scale (one per SPAN values) of values 64 g + 2 l and 64 g + 2 l + 1,
// the pair that maddubs sums into i16 lane l.
template <int SPAN> struct ScaleIndex {
    alignas(64) int16_t at[4][32];
};

template <int SPAN> constexpr ScaleIndex<SPAN> scale_index = [] {
    ScaleIndex<SPAN> t{};
    for (int g = 0; g < 4; ++g) {
        for (int l = 0; l < 32; ++l) {
            t.at[g][l] = (int16_t)((64 * g + 2 * l) / SPAN);
        }
    }
    return t;
}();

// i16 scales for the 64 values 64 g.. of a super-block from all its scales as i16 (s16): one permute.
template <int SPAN> inline __m512i spread_scales(__m512i s16, int g) {
    return _mm512_permutexvar_epi16(_mm512_load_si512((const void *)scale_index<SPAN>.at[g]), s16);
}

// acc + the pair sums of unsigned levels times activations, weighted by the i16 scales.
inline __m512i dot_scaled(__m512i acc, __m512i levels, const int8_t * y, __m512i scales) {
    return _mm512_dpwssd_epi32(acc, _mm512_maddubs_epi16(levels, _mm512_loadu_si512((const void *)y)), scales);
}

// 32 bytes in both halves, the high half shifted right by `high` bits (64-bit lanes: the mask that follows
// drops what crosses a byte).
inline __m512i both_halves(const void * p, int low, int high) {
    const __m512i v = _mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *)p));
    return _mm512_srlv_epi64(v, _mm512_setr_epi64(low, low, low, low, high, high, high, high));
}

// a | (b & c), bitwise: one ternary-logic instruction.
inline __m512i or_and(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi32(a, b, c, 0xF8);
}

// (a & c) | b, bitwise.
inline __m512i and_or(__m512i a, __m512i b, __m512i c) {
    return _mm512_ternarylogic_epi32(a, b, c, 0xEC);
}

// Word indices into the scales and mins of two super-blocks as words (a: 0..7 scales, 8..15 mins; b: 16..31
// alike). sub[j]: for the words packs(a's, b's dpbusd sums of values 64 j..) gives, the scale of their
// sub-block (2 j in 128-bit lanes 0 and 1, 2 j + 1 in 2 and 3; a's four words, then b's, in each lane).
// one[k]: the same for packs(a's sums of values 128 k.., of values 128 k + 64..). mins: each min twice, against
// the two sums of 16 of its sub-block.
struct Qk4Index {
    alignas(64) int16_t sub[4][32];
    alignas(64) int16_t one[2][32];
    alignas(64) int16_t mins[32];
};

constexpr Qk4Index qk4_index = [] {
    Qk4Index t{};
    for (int j = 0; j < 4; ++j) {
        for (int w = 0; w < 32; ++w) {
            t.sub[j][w] = (int16_t)(2 * j + w / 16 + (w % 8 < 4 ? 0 : 16));
        }
    }
    for (int k = 0; k < 2; ++k) {
        for (int w = 0; w < 32; ++w) {
            t.one[k][w] = (int16_t)(4 * k + w / 16 + (w % 8 < 4 ? 0 : 2));
        }
    }
    for (int w = 0; w < 32; ++w) {
        t.mins[w] = (int16_t)(w / 16 * 16 + 8 + w % 16 / 2);
    }
    return t;
}();

// Levels of the values 64 j.. of a q4_K/q5_K super-block: sub-block 2 j from the low nibbles, 2 j + 1 from the
// high ones. With FIVE, h holds the fifth bit planes, the high half a bit lower: step j's bits (2 j for the low
// half, 2 j + 1 for the high one) both at bit 2 j, shifted to bit 4 per step.
template <bool FIVE> inline __m512i levels_qkx(const uint8_t * qs, __m512i h, int j) {
    const __m512i v = _mm512_and_si512(both_halves(qs + 32 * j, 0, 4), _mm512_set1_epi8(0x0F));
    if (!FIVE) {
        return v;
    }
    const __m512i hj = j == 0 ? _mm512_slli_epi64(h, 4) : j == 1 ? _mm512_slli_epi64(h, 2)
                       : j == 2 ? h : _mm512_srli_epi64(h, 2);
    return or_and(v, hj, _mm512_set1_epi8(0x10));
}

// The dpbusd sums of four products of a super-block's levels and activations (at most 4 * 31 * 127, so exact
// in i16) for the values 64 j.., as packs takes them.
template <bool FIVE> inline __m512i sums_qkx(const uint8_t * qs, __m512i h, const block_q8_K & y, int j) {
    return _mm512_dpbusd_epi32(_mm512_setzero_si512(), levels_qkx<FIVE>(qs, h, j),
                               _mm512_loadu_si512((const void *)(y.qs + 64 * j)));
}

// Where a q4_K/q5_K super-block's levels are, and its fifth bit planes for levels_qkx.
inline const uint8_t * qs_qkx(const uint8_t * x, bool five) {
    return x + 4 + K_SCALE_SIZE + (five ? QK_K / 8 : 0);
}

template <bool FIVE> inline __m512i hbits_qkx(const uint8_t * x) {
    return FIVE ? both_halves(x + 4 + K_SCALE_SIZE, 0, 1) : _mm512_setzero_si512();
}

// Two q4_K/q5_K super-blocks a and b at once: their sums of four products packed into one vector of words,
// weighted by their scales in one dpwssd per 64 values. acc gets y.d * d times the sums, acc_min y.d * dmin
// times the mins against the activations' sums of 16.
template <bool FIVE>
[[gnu::always_inline]] inline void two_qkx(const uint8_t * xa, const uint8_t * xb, const block_q8_K & ya,
                                           const block_q8_K & yb, __m512 & acc, __m512 & acc_min) {
    int32_t dd[2];
    std::memcpy(&dd[0], xa, sizeof dd[0]);
    std::memcpy(&dd[1], xb, sizeof dd[1]);
    // a.d, a.dmin, b.d, b.dmin, each times its y.d
    const __m512 f4 = _mm512_castps128_ps512(
        _mm_mul_ps(_mm_cvtph_ps(_mm_insert_epi32(_mm_cvtsi32_si128(dd[0]), dd[1], 1)),
                   _mm_blend_ps(_mm_broadcast_ss(&ya.d), _mm_broadcast_ss(&yb.d), 0b1100)));
    const __m512i s16 = _mm512_cvtepu8_epi16(scales_mins_k4_x2(xa + 4, xb + 4));
    const __m512i mins = _mm512_permutexvar_epi16(_mm512_load_si512((const void *)qk4_index.mins), s16);
    const __m512i bsums =
        join(_mm256_loadu_si256((const __m256i *)ya.bsums), _mm256_loadu_si256((const __m256i *)yb.bsums));
    const __m512 dmins = _mm512_permutexvar_ps(_mm512_setr_epi32(1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3), f4);
    acc_min = _mm512_fmadd_ps(dmins, _mm512_cvtepi32_ps(_mm512_madd_epi16(mins, bsums)), acc_min);
    const uint8_t * qsa = qs_qkx(xa, FIVE);
    const uint8_t * qsb = qs_qkx(xb, FIVE);
    const __m512i ha = hbits_qkx<FIVE>(xa), hb = hbits_qkx<FIVE>(xb);
    __m512i sums[2];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const __m512i w = _mm512_permutexvar_epi16(_mm512_load_si512((const void *)qk4_index.sub[j]), s16);
        const __m512i packed = _mm512_packs_epi32(sums_qkx<FIVE>(qsa, ha, ya, j), sums_qkx<FIVE>(qsb, hb, yb, j));
        sums[j / 2] = j % 2 ? _mm512_dpwssd_epi32(sums[j / 2], packed, w) : _mm512_madd_epi16(packed, w);
    }
    const __m512 ds = _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2), f4);
    acc = _mm512_fmadd_ps(ds, _mm512_cvtepi32_ps(_mm512_add_epi32(sums[0], sums[1])), acc);
}

// A lone q4_K/q5_K super-block: its sums of steps 0 and 1, and of steps 2 and 3, packed together.
template <bool FIVE>
[[gnu::always_inline]] inline void one_qkx(const uint8_t * x, const block_q8_K & y, __m512 & acc, __m512 & acc_min) {
    int32_t d_dmin;
    std::memcpy(&d_dmin, x, sizeof d_dmin);
    const __m128 f = _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi32_si128(d_dmin)), _mm_broadcast_ss(&y.d)); // y.d * d, dmin
    const __m512i s16 = _mm512_zextsi256_si512(_mm256_cvtepu8_epi16(scales_mins_k4(x + 4)));
    // The mins' words past the block's are zero.
    const __m512i mins = _mm512_permutexvar_epi16(_mm512_load_si512((const void *)qk4_index.mins), s16);
    const __m512i bsums = _mm512_zextsi256_si512(_mm256_loadu_si256((const __m256i *)y.bsums));
    acc_min = _mm512_fmadd_ps(_mm512_broadcastss_ps(_mm_movehdup_ps(f)),
                              _mm512_cvtepi32_ps(_mm512_madd_epi16(mins, bsums)), acc_min);
    const uint8_t * qs = qs_qkx(x, FIVE);
    const __m512i h = hbits_qkx<FIVE>(x);
    __m512i sum = _mm512_setzero_si512();
#pragma GCC unroll 2
    for (int k = 0; k < 2; ++k) {
        const __m512i w = _mm512_permutexvar_epi16(_mm512_load_si512((const void *)qk4_index.one[k]), s16);
        const __m512i packed =
            _mm512_packs_epi32(sums_qkx<FIVE>(qs, h, y, 2 * k), sums_qkx<FIVE>(qs, h, y, 2 * k + 1));
        sum = _mm512_dpwssd_epi32(sum, packed, w);
    }
    acc = _mm512_fmadd_ps(_mm512_broadcastss_ps(f), _mm512_cvtepi32_ps(sum), acc);
}

// Super-blocks two at a time, a lone last one alone; the integer sums go to float with their scales once per
// pair, one horizontal sum per row.
template <bool FIVE>
float dot_qkx_q8_K(int64_t n, const uint8_t * base, size_t block_bytes, const void * vy) {
    const auto * y = (const block_q8_K *)vy;
    const int64_t nb = n / QK_K;
    __m512 acc = _mm512_setzero_ps(), acc_min = _mm512_setzero_ps();
    int64_t b = 0;
    for (; b + 2 <= nb; b += 2) {
        const uint8_t * blk = base + b * block_bytes;
        prefetch_ahead(blk, 2 * block_bytes);
        two_qkx<FIVE>(blk, blk + block_bytes, y[b], y[b + 1], acc, acc_min);
    }
    if (b < nb) {
        one_qkx<FIVE>(base + b * block_bytes, y[b], acc, acc_min);
    }
    return _mm512_reduce_add_ps(_mm512_sub_ps(acc, acc_min));
}

// The scales times the activations' sums of 16 as 16 lanes (8 of them zero), for the levels' offset.
inline __m512i offset_sums(__m128i sc, const block_q8_K & y) {
    return _mm512_zextsi256_si512(
        _mm256_madd_epi16(_mm256_cvtepi8_epi16(sc), _mm256_loadu_si256((const __m256i *)y.bsums)));
}

float dot_q6_K(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q6_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    const __m512i low4 = _mm512_set1_epi8(0x0F), bits45 = _mm512_set1_epi8(0x30);
    __m512 acc = _mm512_setzero_ps();
    for (int64_t b = 0; b < n / QK_K; ++b) {
        prefetch_ahead(&x[b], sizeof(block_q6_K));
        const __m128i sc = _mm_loadu_si128((const __m128i *)x[b].scales);
        const __m512i s16 = _mm512_zextsi256_si512(_mm256_cvtepi8_epi16(sc));
        // Levels are stored plus 32: 32 * sum(scale * bsum) comes out.
        __m512i sum = _mm512_slli_epi32(_mm512_sub_epi32(_mm512_setzero_si512(), offset_sums(sc, y[b])), 5);
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            // Values 128 half + 0..63 take the low nibbles of ql and qh bits 0..1 | 2..3; the next 64 the high
            // nibbles and qh bits 4..5 | 6..7.
            const __m512i ql = _mm512_loadu_si512((const void *)(x[b].ql + 64 * half));
            const uint8_t * qh = x[b].qh + 32 * half;
            const __m512i lo = and_or(ql, _mm512_and_si512(_mm512_slli_epi64(both_halves(qh, 0, 2), 4), bits45), low4);
            const __m512i hi = and_or(_mm512_srli_epi16(ql, 4), _mm512_and_si512(both_halves(qh, 0, 2), bits45), low4);
            sum = dot_scaled(sum, lo, y[b].qs + 128 * half, spread_scales<16>(s16, 2 * half));
            sum = dot_scaled(sum, hi, y[b].qs + 128 * half + 64, spread_scales<16>(s16, 2 * half + 1));
        }
        acc = _mm512_fmadd_ps(_mm512_set1_ps(fp16(x[b].d) * y[b].d), _mm512_cvtepi32_ps(sum), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

// Levels (stored plus 4) of each chunk of 128: steps 0 and 1 (bits 0..2 of q and of q >> 2, mask bits by table
// lookup) weighted by 16 times their scales, steps 2 and 3 (bits 4..6 of the same bytes, so times 16) by their
// scales, on one chain from the offset (4 * sum(scale * bsum), times 16); the super-block's integer sum is taken
// 16 times, exact, and the factor goes out once per row. Super-blocks in groups of four sharing the scale
// unpacking.
float dot_q3_K(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q3_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    // Mask nibble (bits of steps 0..3) to the mask bits of steps 0 and 2 (bits 2, 6) | of steps 1 and 3.
    // Bytes of the low half: 0, 4, 0, 4, 64, 68, 64, 68 twice; of the high half: 0, 0, 4, 4, 0, 0, 4, 4,
    // 64, 64, 68, 68, 64, 64, 68, 68.
    const __m512i lut = _mm512_setr_epi64(0x4440444004000400, 0x4440444004000400, 0x4440444004000400,
                                          0x4440444004000400, 0x0404000004040000, 0x4444404044444040,
                                          0x0404000004040000, 0x4444404044444040);
    const __m512i low4 = _mm512_set1_epi8(0x0F), fields = _mm512_set1_epi8(0x33);
    const __m512i step_lo = _mm512_set1_epi8(0x07), step_hi = _mm512_set1_epi8(0x70);
    const int64_t nb = n / QK_K;
    __m512 acc = _mm512_setzero_ps();
    for (int64_t group = 0; group < nb; group += 4) {
        __m512i scales = scales4_q3_K(x + group, nb - group);
        const int64_t end = nb - group < 4 ? nb : group + 4;
        for (int64_t b = group; b < end; ++b) {
            prefetch_ahead(&x[b], sizeof(block_q3_K));
            const __m128i sc = _mm512_castsi512_si128(scales);
            scales = _mm512_alignr_epi32(scales, scales, 4); // the next block's to lane 0
            const __m512i s16 = _mm512_zextsi256_si512(_mm256_cvtepi8_epi16(sc));
            const __m512i s16x16 = _mm512_slli_epi16(s16, 4);
            __m512i sum = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_slli_epi32(offset_sums(sc, y[b]), 6));
            const __m512i hm = _mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *)x[b].hmask));
#pragma GCC unroll 2
            for (int chunk = 0; chunk < 2; ++chunk) {
                const __m512i nibbles = _mm512_and_si512(chunk == 0 ? hm : _mm512_srli_epi16(hm, 4), low4);
                const __m512i q = both_halves(x[b].qs + 32 * chunk, 0, 2);
                const __m512i levels = and_or(q, _mm512_shuffle_epi8(lut, nibbles), fields);
                sum = dot_scaled(sum, _mm512_and_si512(levels, step_lo), y[b].qs + 128 * chunk,
                                 spread_scales<16>(s16x16, 2 * chunk));
                sum = dot_scaled(sum, _mm512_and_si512(levels, step_hi), y[b].qs + 128 * chunk + 64,
                                 spread_scales<16>(s16, 2 * chunk + 1));
            }
            const __m512 d =
                _mm512_mul_ps(_mm512_cvtph_ps(_mm256_set1_epi16((short)x[b].d)), _mm512_set1_ps(y[b].d));
            acc = _mm512_fmadd_ps(d, _mm512_cvtepi32_ps(sum), acc);
        }
    }
    return _mm512_reduce_add_ps(acc) * (1.0f / 16);
}

} // namespace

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
