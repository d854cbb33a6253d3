// The q3_K row dot with GFNI on top of AVX-512 VNNI: the bit moves that place the high mask bits and the
// upper 2-bit fields each take one affine byte transform. Compiled with those flags: called only after the CPU
// check, and nothing here is shared with other units.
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

// A gf2p8affine matrix term: output bit `to` of each byte copies its input bit `from` (output bit i is the
// parity of the input and byte 7 - i of the matrix).
constexpr long long take(int from, int to) {
    return (long long)(1ULL << (from + 8 * (7 - to)));
}

// Mask bits of chunk c where its levels take them: steps 0 and 2 at bits 2 and 6 for the low half, steps 1 and
// 3 for the high half.
constexpr long long mask_low(int c) {
    return take(4 * c, 2) | take(4 * c + 2, 6);
}

constexpr long long mask_high(int c) {
    return take(4 * c + 1, 2) | take(4 * c + 3, 6);
}

// Word w of scale_index.at[c]: the scale of the words packs gives for the dpbusd sums of values 128 c.. (its
// low four in each 128-bit lane k) and 128 c + 64.. (its high four): sub-block 8 c + k, then 8 c + 4 + k.
struct ScaleIndex {
    alignas(64) int16_t at[2][32];
};

constexpr ScaleIndex scale_index = [] {
    ScaleIndex t{};
    for (int c = 0; c < 2; ++c) {
        for (int w = 0; w < 32; ++w) {
            t.at[c][w] = (int16_t)(8 * c + w / 8 + (w % 8 < 4 ? 0 : 4));
        }
    }
    return t;
}();

// Levels (stored plus 4, 0..7) of each chunk of 128, two 2-bit fields per byte (steps 0 and 2 from q, steps
// 1 and 3 from q >> 2) with their mask bits from one affine transform of the mask bytes; steps 0 and 1 are
// bits 0..2, steps 2 and 3 moved down from bits 4..6 by another. Each 64 values' dpbusd sums of four (at most
// 4 * 7 * 128, exact in i16) are packed in pairs and weighted by their scales in one dpwssd, from the offset
// -4 * sum(scale * bsum). Super-blocks in groups of four sharing the scale unpacking.
float dot_q3_K(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q3_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    const __m512i mask_bits[2] = {
        _mm512_setr_epi64(mask_low(0), mask_low(0), mask_low(0), mask_low(0), mask_high(0), mask_high(0),
                          mask_high(0), mask_high(0)),
        _mm512_setr_epi64(mask_low(1), mask_low(1), mask_low(1), mask_low(1), mask_high(1), mask_high(1),
                          mask_high(1), mask_high(1)),
    };
    const __m512i high_steps = _mm512_set1_epi64(take(4, 0) | take(5, 1) | take(6, 2));
    const __m512i field_shift = _mm512_setr_epi64(0, 0, 0, 0, 2, 2, 2, 2);
    const __m512i fields = _mm512_set1_epi8(0x33), low_steps = _mm512_set1_epi8(0x07);
    const __m512i zero = _mm512_setzero_si512();
    const int64_t nb = n / QK_K;
    __m512 acc = _mm512_setzero_ps();
    for (int64_t group = 0; group < nb; group += 4) {
        __m512i scales = scales4_q3_K(x + group, nb - group);
        const int64_t end = nb - group < 4 ? nb : group + 4;
        for (int64_t b = group; b < end; ++b) {
            prefetch_ahead(&x[b], sizeof(block_q3_K));
            const __m256i s16 = _mm256_cvtepi8_epi16(_mm512_castsi512_si128(scales));
            scales = _mm512_alignr_epi32(scales, scales, 4); // the next block's to lane 0
            const __m512i s16w = _mm512_zextsi256_si512(s16);
            const __m256i offset = _mm256_madd_epi16(s16, _mm256_loadu_si256((const __m256i *)y[b].bsums));
            __m512i sum = _mm512_sub_epi32(zero, _mm512_zextsi256_si512(_mm256_slli_epi32(offset, 2)));
            const __m512i hm = _mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *)x[b].hmask));
#pragma GCC unroll 2
            for (int chunk = 0; chunk < 2; ++chunk) {
                const __m512i q = _mm512_srlv_epi64(
                    _mm512_broadcast_i64x4(_mm256_loadu_si256((const __m256i *)(x[b].qs + 32 * chunk))),
                    field_shift);
                // (q & fields) | mask bits
                const __m512i levels =
                    _mm512_ternarylogic_epi32(q, _mm512_gf2p8affine_epi64_epi8(hm, mask_bits[chunk], 0), fields, 0xEC);
                const int8_t * a = y[b].qs + 128 * chunk;
                const __m512i lo = _mm512_dpbusd_epi32(zero, _mm512_and_si512(levels, low_steps),
                                                       _mm512_loadu_si512((const void *)a));
                const __m512i hi = _mm512_dpbusd_epi32(zero, _mm512_gf2p8affine_epi64_epi8(levels, high_steps, 0),
                                                       _mm512_loadu_si512((const void *)(a + 64)));
                const __m512i w =
                    _mm512_permutexvar_epi16(_mm512_load_si512((const void *)scale_index.at[chunk]), s16w);
                sum = _mm512_dpwssd_epi32(sum, _mm512_packs_epi32(lo, hi), w);
            }
            const __m512 d =
                _mm512_mul_ps(_mm512_cvtph_ps(_mm256_set1_epi16((short)x[b].d)), _mm512_set1_ps(y[b].d));
            acc = _mm512_fmadd_ps(d, _mm512_cvtepi32_ps(sum), acc);
        }
    }
    return _mm512_reduce_add_ps(acc);
}

} // namespace

float dot_q3_K_q8_K_gfni(int64_t n, const void * x, const void * y) {
    return dot_q3_K(n, x, y);
}

} // namespace ggml_cpu
