// AVX2 + FMA + F16C table. Compiled with those flags: nothing here may run before the CPU check, and
// everything stays in this unit (no shared inline code that the linker could pick for other callers).
#include "../../types/quants.h"
#include "kernels.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace ggml_cpu {

namespace {

#define VEC_BYTES 32
#include "vec.inc"
#undef VEC_BYTES

inline vf vload_f16(const ggml_fp16_t * p) {
    return (vf)_mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p));
}

inline vf vload_i8(const int8_t * q) {
    return (vf)_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *)q)));
}

inline float scale_of(const block_q8_0 & b) {
    return _cvtsh_ss(b.d);
}

#include "quant_avx2.inc"

void fp16_to_fp32(const ggml_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + L <= n; i += L) {
        vstore(y + i, vload_f16(x + i));
    }
    for (; i < n; ++i) {
        y[i] = _cvtsh_ss(x[i]);
    }
}

void fp32_to_fp16(const float * x, ggml_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128((__m128i *)(y + i), _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) {
        y[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT);
    }
}

// v[j] = lane j of every input: the 8 x 8 block transposed.
inline void transpose8(__m256 v[8]) {
    __m256 t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(v[i], v[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(v[i], v[i + 1]);
    }
    __m256 u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        v[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// A block for transpose_in_blocks<8>: eight rows loaded as floats, transposed in registers, stored.
template <class S, class D, class Load, class Store>
auto float_block8(Load load, Store store) {
    return [=](const S * s, int64_t ls, D * d, int64_t ld) {
        __m256 v[8];
        for (int i = 0; i < 8; ++i) {
            v[i] = load(s + i * ls);
        }
        transpose8(v);
        for (int i = 0; i < 8; ++i) {
            store(d + i * ld, v[i]);
        }
    };
}

// Blocks of 8 depths by 8 rows through register transposes: rows in groups of 8, or 6 rows (two zero
// rows added) stored with overlapping writes, each overwriting the previous one's two spare lanes.
void interleave_rows(const float * const * rows, int n, int64_t k, float * out) {
    if (n % 8 != 0 && n != 6) {
        vec_interleave_rows(rows, n, k, out);
        return;
    }
    const int64_t k8 = k / 8 * 8;
    for (int r0 = 0; r0 < n; r0 += 8) {
        const int g = n - r0 < 8 ? n - r0 : 8;
        for (int64_t d = 0; d < k8; d += 8) {
            __m256 v[8];
            for (int i = 0; i < 8; ++i) {
                v[i] = i < g ? _mm256_loadu_ps(rows[r0 + i] + d) : _mm256_setzero_ps();
            }
            transpose8(v);
            float * o = out + d * n + r0;
            if (g == 8) {
                for (int j = 0; j < 8; ++j) {
                    _mm256_storeu_ps(o + j * n, v[j]);
                }
                continue;
            }
            for (int j = 0; j < 7; ++j) {
                _mm256_storeu_ps(o + j * 6, v[j]);
            }
            _mm_storeu_ps(o + 42, _mm256_castps256_ps128(v[7])); // the last one exactly: 6 values
            _mm_storel_pi((__m64 *)(o + 46), _mm256_extractf128_ps(v[7], 1));
        }
    }
    for (int64_t d = k8; d < k; ++d) {
        for (int r = 0; r < n; ++r) {
            out[d * n + r] = rows[r][d];
        }
    }
}

// Whole 8 x 8 blocks through register transposes, the edges element by element.
void transpose_32(const uint32_t * src, int64_t lds, int64_t rows, int64_t cols, uint32_t * dst, int64_t ldd) {
    transpose_in_blocks<8>(
        src, lds, rows, cols, dst, ldd,
        float_block8<uint32_t, uint32_t>([](const uint32_t * p) { return _mm256_loadu_ps((const float *)p); },
                                         [](uint32_t * p, __m256 v) { _mm256_storeu_ps((float *)p, v); }),
        vec_transpose<uint32_t>);
}

// 8 x 8 blocks of 16-bit elements through three rounds of interleaves (pairs, then pairs of pairs, then
// halves), the edges element by element.
void transpose_16_by8(const uint16_t * src, int64_t lds, int64_t rows, int64_t cols, uint16_t * dst, int64_t ldd) {
    transpose_in_blocks<8>(
        src, lds, rows, cols, dst, ldd,
        [](const uint16_t * s, int64_t ls, uint16_t * d, int64_t ld) {
            __m128i v[8], t[8];
            for (int i = 0; i < 8; ++i) {
                v[i] = _mm_loadu_si128((const __m128i *)(s + i * ls));
            }
            for (int i = 0; i < 8; i += 2) { // rows i, i + 1 by column: columns 0-3, then 4-7
                t[i] = _mm_unpacklo_epi16(v[i], v[i + 1]);
                t[i + 1] = _mm_unpackhi_epi16(v[i], v[i + 1]);
            }
            for (int i = 0; i < 8; i += 4) { // four rows by column: columns 0-1, 2-3, 4-5, 6-7
                v[i] = _mm_unpacklo_epi32(t[i], t[i + 2]);
                v[i + 1] = _mm_unpackhi_epi32(t[i], t[i + 2]);
                v[i + 2] = _mm_unpacklo_epi32(t[i + 1], t[i + 3]);
                v[i + 3] = _mm_unpackhi_epi32(t[i + 1], t[i + 3]);
            }
            for (int j = 0; j < 4; ++j) { // rows 0-3 and 4-7 of columns 2j and 2j + 1
                _mm_storeu_si128((__m128i *)(d + (2 * j) * ld), _mm_unpacklo_epi64(v[j], v[j + 4]));
                _mm_storeu_si128((__m128i *)(d + (2 * j + 1) * ld), _mm_unpackhi_epi64(v[j], v[j + 4]));
            }
        },
        vec_transpose<uint16_t>);
}

// 16 x 16 blocks, so each line moves 32 bytes and a shuffle serves 16 elements: the 8 x 8 rounds run in
// both 128-bit lanes at once (lane L: columns 8L to 8L + 7), a fourth joins the two lanes of a column's
// halves of rows. The partial blocks go through the 8 x 8 ones.
void transpose_16(const uint16_t * src, int64_t lds, int64_t rows, int64_t cols, uint16_t * dst, int64_t ldd) {
    transpose_in_blocks<16>(
        src, lds, rows, cols, dst, ldd,
        [](const uint16_t * s, int64_t ls, uint16_t * d, int64_t ld) {
            __m256i v[16], t[16];
            for (int i = 0; i < 16; ++i) {
                v[i] = _mm256_loadu_si256((const __m256i *)(s + i * ls));
            }
            for (int i = 0; i < 16; i += 2) {
                t[i] = _mm256_unpacklo_epi16(v[i], v[i + 1]);
                t[i + 1] = _mm256_unpackhi_epi16(v[i], v[i + 1]);
            }
            for (int i = 0; i < 16; i += 4) { // v[i + j]: rows i to i + 3 of columns 8L + 2j and 8L + 2j + 1
                v[i] = _mm256_unpacklo_epi32(t[i], t[i + 2]);
                v[i + 1] = _mm256_unpackhi_epi32(t[i], t[i + 2]);
                v[i + 2] = _mm256_unpacklo_epi32(t[i + 1], t[i + 3]);
                v[i + 3] = _mm256_unpackhi_epi32(t[i + 1], t[i + 3]);
            }
            for (int h = 0; h < 16; h += 8) { // t[h + j], t[h + 4 + j]: rows h to h + 7 of columns 8L + 2j, + 1
                for (int j = 0; j < 4; ++j) {
                    t[h + j] = _mm256_unpacklo_epi64(v[h + j], v[h + 4 + j]);
                    t[h + 4 + j] = _mm256_unpackhi_epi64(v[h + j], v[h + 4 + j]);
                }
            }
            for (int c = 0; c < 8; ++c) { // column c from lanes 0 of both halves of rows, column c + 8 from lanes 1
                const int i = c / 2 + c % 2 * 4;
                _mm256_storeu_si256((__m256i *)(d + c * ld), _mm256_permute2x128_si256(t[i], t[8 + i], 0x20));
                _mm256_storeu_si256((__m256i *)(d + (c + 8) * ld), _mm256_permute2x128_si256(t[i], t[8 + i], 0x31));
            }
        },
        transpose_16_by8);
}

// Converting transposes: the f16 side through F16C (round to nearest even, as fp32_to_fp16), the 8 x 8
// block transposed as floats.
float half_to_float(ggml_fp16_t h) {
    return _cvtsh_ss(h);
}

ggml_fp16_t float_to_half(float f) {
    return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}

void transpose_f16_f32(const ggml_fp16_t * src, int64_t lds, int64_t rows, int64_t cols, float * dst, int64_t ldd) {
    transpose_in_blocks<8>(
        src, lds, rows, cols, dst, ldd,
        float_block8<ggml_fp16_t, float>(
            [](const ggml_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *)p)); },
            [](float * p, __m256 v) { _mm256_storeu_ps(p, v); }),
        vec_transpose_convert<ggml_fp16_t, float, half_to_float>);
}

void transpose_f32_f16(const float * src, int64_t lds, int64_t rows, int64_t cols, ggml_fp16_t * dst, int64_t ldd) {
    transpose_in_blocks<8>(
        src, lds, rows, cols, dst, ldd,
        float_block8<float, ggml_fp16_t>(
            [](const float * p) { return _mm256_loadu_ps(p); },
            [](ggml_fp16_t * p, __m256 v) {
                _mm_storeu_si128((__m128i *)p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
            }),
        vec_transpose_convert<float, ggml_fp16_t, float_to_half>);
}

// The activation row's per-block terms that every weight row of a call shares, worked out once per call: the
// scales as floats and (q4_0) 8 times the activations summed into the i32 lanes of the nibble products, the
// nibbles' offset of 8 taken out by a subtraction instead of a second multiply per block.
struct Activations {
    const block_q8_0 * y;
    const float * d;
    const int32_t * offset; // 8 lanes per block
};

// Block products as 8 lanes of i32. q4_0: the unsigned nibbles (low ones first) times the activations, less
// the activations' lanes times 8 (the same i32 lanes). The 16 bytes are loaded into both halves and the high
// half shifted by 4: no lane insert (0.85x the time).
inline __m256i nibble_dot(const block_q4_0 & x, __m256i y) {
    const __m256i q = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)x.qs));
    const __m256i nibbles =
        _mm256_and_si256(_mm256_srlv_epi64(q, _mm256_setr_epi64x(0, 0, 4, 4)), _mm256_set1_epi8(0x0F));
    return _mm256_madd_epi16(_mm256_maddubs_epi16(nibbles, y), _mm256_set1_epi16(1));
}

inline __m256i block_dot(const block_q4_0 & x, const Activations & a, int64_t b) {
    return _mm256_sub_epi32(nibble_dot(x, _mm256_loadu_si256((const __m256i *)a.y[b].qs)),
                            _mm256_loadu_si256((const __m256i *)(a.offset + 8 * b)));
}

// The per-call activation terms, in buffers of the calling thread.
template <typename X> Activations activations(int64_t nb, const block_q8_0 * y) {
    thread_local std::vector<float> d;
    thread_local std::vector<int32_t> offset;
    d.resize((size_t)nb);
    for (int64_t b = 0; b < nb; ++b) {
        d[(size_t)b] = fp16(y[b].d);
    }
    if constexpr (std::is_same_v<X, block_q4_0>) {
        offset.resize((size_t)(8 * nb));
        for (int64_t b = 0; b < nb; ++b) {
            const __m256i y8 = _mm256_maddubs_epi16(_mm256_set1_epi8(8), _mm256_loadu_si256((const __m256i *)y[b].qs));
            _mm256_storeu_si256((__m256i *)(offset.data() + 8 * b), _mm256_madd_epi16(y8, _mm256_set1_epi16(1)));
        }
    }
    return {y, d.data(), offset.data()};
}

// Scale products of blocks b..b + 3: the four weight scales converted at once, each times the activation scale
// (the product of two halves is exact in float, so the same bits as one block at a time).
template <typename X> inline __m128 scales4(const X * x, const float * d) {
    __m128i h = _mm_cvtsi32_si128(x[0].d);
    h = _mm_insert_epi16(h, x[1].d, 1);
    h = _mm_insert_epi16(h, x[2].d, 2);
    h = _mm_insert_epi16(h, x[3].d, 3);
    return _mm_mul_ps(_mm_cvtph_ps(h), _mm_loadu_ps(d));
}

// Lane E of s in every lane: one permute (a store and four broadcast loads instead: 0.92x the speed).
template <int E> inline __m256 lane_of(__m128 s) {
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(s), _mm256_set1_epi32(E));
}

// A weight row of nb blocks against the activation row, as 8 lanes to be summed: four blocks per step on four
// independent accumulators, so the weights stream at full width instead of waiting on one chain. Not inlined
// into the groups of rows, which then run out of registers.
template <typename X> [[gnu::noinline]] __m256 row_lanes(int64_t nb, const X * x, const Activations & a) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    int64_t b = 0;
    for (; b + 4 <= nb; b += 4) {
        prefetch_ahead(&x[b], 4 * sizeof(X));
        const __m128 s = scales4(x + b, a.d + b);
        a0 = _mm256_fmadd_ps(lane_of<0>(s), _mm256_cvtepi32_ps(block_dot(x[b], a, b)), a0);
        a1 = _mm256_fmadd_ps(lane_of<1>(s), _mm256_cvtepi32_ps(block_dot(x[b + 1], a, b + 1)), a1);
        a2 = _mm256_fmadd_ps(lane_of<2>(s), _mm256_cvtepi32_ps(block_dot(x[b + 2], a, b + 2)), a2);
        a3 = _mm256_fmadd_ps(lane_of<3>(s), _mm256_cvtepi32_ps(block_dot(x[b + 3], a, b + 3)), a3);
    }
    for (; b < nb; ++b) {
        a0 = _mm256_fmadd_ps(_mm256_set1_ps(fp16(x[b].d) * a.d[b]), _mm256_cvtepi32_ps(block_dot(x[b], a, b)), a0);
    }
    return _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
}

// R weight rows (stride bytes apart) against one activation row, one after the other (rows dotted side by side
// pull from as many places in memory at once and stream worse), their lanes summed together at the end.
template <typename X, int R> struct RowGroup {
    static void dot(int64_t nb, const char * x, size_t stride, const Activations & a, float * out) {
        __m256 lanes[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int i = 0; i < R; ++i) {
            lanes[i] = row_lanes(nb, (const X *)(x + i * stride), a);
        }
        store_first<R>(out, sum_rows4(lanes[0], lanes[1], lanes[2], lanes[3]));
    }
};

template <typename X>
void rows_q8_0(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out) {
    const int64_t nb = n / QK8_0;
    dot_rows<RowGroup, X>(nb, x, stride, rows, activations<X>(nb, (const block_q8_0 *)y), out);
}

inline __m256i dot4_u8_s8(__m256i acc, __m256i u, __m256i s) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1)));
}

inline __m256i dot_i16(__m256i acc, __m256i a, __m256i b) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(a, b));
}

#include "int_dots_avx2.inc"

// NaN or infinite lanes of |x| values.
inline __m256 not_finite(__m256 a) {
    return _mm256_cmp_ps(a, _mm256_set1_ps(FLT_MAX), _CMP_NLE_UQ);
}

// Largest |x| over the 32 values of a block, NaN when any of them is not finite: four vectors reduced as a
// tree, so blocks overlap instead of waiting on one chain of maxima.
inline float abs_max32(const float * x) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a0 = _mm256_andnot_ps(sign, _mm256_loadu_ps(x));
    const __m256 a1 = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + 8));
    const __m256 a2 = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + 16));
    const __m256 a3 = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + 24));
    const __m256 bad =
        _mm256_or_ps(_mm256_or_ps(not_finite(a0), not_finite(a1)), _mm256_or_ps(not_finite(a2), not_finite(a3)));
    if (_mm256_movemask_ps(bad) != 0) {
        return NAN;
    }
    const __m256 m = _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(a2, a3));
    const __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    const __m128 q = _mm_max_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_max_ss(q, _mm_movehdup_ps(q)));
}

// Largest |x| over n values (n a multiple of 8), NaN when any of them is not finite, and the index of the
// first value of that magnitude, taken in the same pass.
inline float abs_max(const float * x, int n, int & first) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps();
    __m256 bad = _mm256_setzero_ps();
    __m256i at = _mm256_setzero_si256();
    __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int i = 0; i < n; i += 8) {
        const __m256 a = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i));
        bad = _mm256_or_ps(bad, not_finite(a));
        const __m256 above = _mm256_cmp_ps(a, m, _CMP_GT_OQ); // strictly: each lane keeps its first
        at = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(at), _mm256_castsi256_ps(index), above));
        index = _mm256_add_epi32(index, _mm256_set1_epi32(8));
        m = _mm256_max_ps(m, a);
    }
    if (_mm256_movemask_ps(bad) != 0) {
        return NAN;
    }
    alignas(32) float lane_max[8];
    alignas(32) int32_t lane_at[8];
    _mm256_store_ps(lane_max, m);
    _mm256_store_si256((__m256i *)lane_at, at);
    float best = lane_max[0];
    first = lane_at[0];
    for (int l = 1; l < 8; ++l) {
        if (lane_max[l] > best || (lane_max[l] == best && lane_at[l] < first)) {
            best = lane_max[l];
            first = lane_at[l];
        }
    }
    return best;
}

// 32 values times s, rounded to nearest (ties to even) and packed to bytes in element order.
inline __m256i round_pack32(const float * x, __m256 s) {
    const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x), s));
    const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 8), s));
    const __m256i c = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 16), s));
    const __m256i d = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 24), s));
    const __m256i ab = _mm256_packs_epi32(a, b); // lanes interleave by 128-bit halves
    const __m256i cd = _mm256_packs_epi32(c, d);
    const __m256i q = _mm256_packs_epi16(ab, cd);
    return _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

void quantize_q8_0(const float * x, void * vy, int64_t k) {
    auto * y = (block_q8_0 *)vy;
    for (int64_t b = 0; b < k / QK8_0; ++b, x += QK8_0) {
        // A non-finite value makes the scale NaN, so it reaches every product with the block.
        const float d = abs_max32(x) / 127.0f;
        y[b].d = _cvtss_sh(d, 0);
        // Below the smallest normal the half-precision scale is 0 anyway (and 1 / d may overflow).
        const __m256i q = d >= FLT_MIN ? round_pack32(x, _mm256_set1_ps(1.0f / d)) : _mm256_setzero_si256();
        _mm256_storeu_si256((__m256i *)y[b].qs, q);
    }
}

#include "key_scores_q8_0_avx2.inc"

// The 16 sums of 16 levels of a q8_K block, in order, from the sums of 4 of its eight steps of 32.
inline __m256i sums_of_16(const __m256i sums[8]) {
    // Per half: lane r of the low 128 bits sums the first 16 levels of step r, of the high ones the next 16.
    const __m256i g0 = _mm256_hadd_epi32(_mm256_hadd_epi32(sums[0], sums[1]), _mm256_hadd_epi32(sums[2], sums[3]));
    const __m256i g1 = _mm256_hadd_epi32(_mm256_hadd_epi32(sums[4], sums[5]), _mm256_hadd_epi32(sums[6], sums[7]));
    const __m256i a = _mm256_permute2x128_si256(g0, g1, 0x20); // first 16 of steps 0..3 | 4..7
    const __m256i b = _mm256_permute2x128_si256(g0, g1, 0x31); // next 16 of steps 0..3 | 4..7
    // Interleaved, each step's two sums sit side by side; packing works per 128-bit lane, which keeps the order.
    return _mm256_packs_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
}

void quantize_q8_K(const float * x, void * vy, int64_t k) {
    auto * y = (block_q8_K *)vy;
    for (int64_t b = 0; b < k / QK_K; ++b, x += QK_K) {
        int first = 0; // the scale takes the sign of the first value of largest magnitude
        const float amax = abs_max(x, QK_K, first);
        const float iscale = amax > 0.0f ? -127.0f / x[first] : 0.0f; // 0 for a NaN amax too
        // All zero, or so small that the inverse scale overflows: every level is 0. A non-finite value
        // makes the scale NaN, so it reaches every product with the block.
        if (!std::isfinite(iscale) || iscale == 0.0f) {
            std::memset(&y[b], 0, sizeof(block_q8_K));
            y[b].d = std::isnan(amax) ? NAN : 0.0f;
            continue;
        }
        __m256i sums[QK_K / 32]; // per 32 levels: sums of 4, the first 16 levels in the low half
#pragma GCC unroll 8
        for (int j = 0; j < QK_K / 32; ++j) {
            // -128 can only come from rounding below -127; the scale maps the extreme value to -127.
            const __m256i q =
                _mm256_max_epi8(round_pack32(x + 32 * j, _mm256_set1_ps(iscale)), _mm256_set1_epi8(-127));
            _mm256_storeu_si256((__m256i *)(y[b].qs + 32 * j), q);
            sums[j] = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_set1_epi8(1), q), _mm256_set1_epi16(1));
        }
        _mm256_storeu_si256((__m256i *)y[b].bsums, sums_of_16(sums));
        y[b].d = 1.0f / iscale;
    }
}

} // namespace

void query_blocks16_avx2(const float * q, int64_t nb, int16_t * q16, float * d) {
    query_blocks16(q, nb, (QueryBlock16 *)q16, d);
}

const KernelTable & kernels_avx2_no_vnni() {
    static const KernelTable table = {
        "avx2-novnni", W,           vec_gemm_tile<float>, vec_gemm_tile<ggml_fp16_t>, interleave_rows, vec_dot_f32, vec_rows_f32, vec_rows_f16_f32, vec_rows_f16_f32_cols, fp16_to_fp32, fp32_to_fp16,
        rows_q8_0<block_q4_0>, rows_q8_0_q8_0, dot_q3_K_q8_K, dot_q4_K_q8_K, dot_q5_K_q8_K, dot_q6_K_q8_K, quantize_q8_0, quantize_q8_K, vec_attn_scores, vec_attn_values,
        vec_max_f32, vec_exp_sub_sum, vec_exp2_sub_sum, vec_scale_f32, vec_sigmoid_f32, vec_silu_f32, vec_gelu_f32,
        vec_gelu_erf_f32, vec_tanh_f32, vec_log_f32, vec_swoosh_f32, vec_glu_f32, vec_sum_f32, vec_sum_sq_dev_f32, vec_norm_apply_f32, vec_add_f32, vec_mul_f32,
        transpose_32, transpose_16, transpose_f16_f32, transpose_f32_f16,
        vec_key_scores_f32, vec_key_scores_f16, vec_value_sum_f32, vec_value_sum_f16, key_scores_q8_0, vec_value_sum_q8_0,
        vec_lanes_scores, vec_lanes_values, vec_lanes_softmax,
    };
    return table;
}

const KernelTable & kernels_avx2() {
    static const KernelTable table = [] {
        KernelTable t = kernels_avx2_no_vnni();
        t.name = "avx2";
        if (__builtin_cpu_supports("avxvnni")) {
            t.rows_q8_0_q8_0 = rows_q8_0_q8_0_avx_vnni;
            t.dot_q3_K_q8_K = dot_q3_K_q8_K_avx_vnni;
            t.dot_q4_K_q8_K = dot_q4_K_q8_K_avx_vnni;
            t.dot_q5_K_q8_K = dot_q5_K_q8_K_avx_vnni;
            t.dot_q6_K_q8_K = dot_q6_K_q8_K_avx_vnni;
        }
        return t;
    }();
    return table;
}

} // namespace ggml_cpu
