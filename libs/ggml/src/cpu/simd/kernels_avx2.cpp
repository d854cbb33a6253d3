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

// Four rows' 8 lanes each summed: lane r of the result is row r's total, by one tree whatever the other rows.
inline __m128 sum_rows4(__m256 a, __m256 b, __m256 c, __m256 d) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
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

// ---- q8_0 weight rows against one to eight activation rows ----
// Every product sums its blocks one way, whatever the call: block b's integer dot (exact), as a float, times
// the product of the two scales (exact in float) is added by one fma to chain b % 8, and the chains are summed
// as ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)). A vector holds a weight row's eight chains against one
// activation row; against several, each weight block is loaded and turned once for all of them.
// Either way the float work is one multiply-add per eight block dots.
constexpr int CHAINS = 8;

// One activation row as stream_rows_q8_0 reads it, in whole steps of CHAINS (sums and scales zero past its
// blocks): block b's values (32 aligned bytes), the sum of the magnitudes of its negative values, and its scale as
// a float. A weight byte x against a value v < 0 then takes no sign moves: with mask the bytes of v < 0 set,
// x ^ mask is -x - 1 (in range for every x, -128 too), and (-x - 1) |v| + |v| = x v, so a block's dot is its
// unsigned-by-signed pair products of |v| and x ^ mask, plus that sum. (Magnitudes and masks stored for every
// block took 1.04-1.1x the time from memory at depth 4096: twice the activation's bytes in L1.)
struct alignas(32) ActivationBytes {
    int8_t v[QK8_0];
};

struct RowActivation {
    const ActivationBytes * q;
    const int32_t * neg_sums;
    const float * d;
};

RowActivation row_activation(int64_t nb, const block_q8_0 * y) {
    thread_local std::vector<ActivationBytes> q;
    thread_local std::vector<int32_t> neg_sums;
    thread_local std::vector<float> d;
    const auto padded = (size_t)((nb + CHAINS - 1) / CHAINS * CHAINS);
    q.resize(padded);
    neg_sums.assign(padded, 0);
    d.assign(padded, 0.0f);
    for (int64_t b = 0; b < nb; ++b) {
        const __m256i v = _mm256_loadu_si256((const __m256i *)y[b].qs);
        _mm256_store_si256((__m256i *)q[(size_t)b].v, v);
        const __m256i neg = _mm256_and_si256(_mm256_abs_epi8(v), _mm256_cmpgt_epi8(_mm256_setzero_si256(), v));
        const __m256i sums = _mm256_sad_epu8(neg, _mm256_setzero_si256());
        const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        neg_sums[(size_t)b] = _mm_cvtsi128_si32(half) + _mm_extract_epi32(half, 2);
        d[(size_t)b] = fp16(y[b].d);
    }
    return {q.data(), neg_sums.data(), d.data()};
}

// Lane i (i < 4) of the result's halves: partial sums of p[i]'s lanes, which the halves together complete (integer
// sums: exact in any order). Lanes are paired, then pairs of lanes, by unpacks and adds: horizontal adds take two
// cycles each on the two pipes that the block products keep busy (they took 1.05x the time from L2).
inline __m256i quad_sums(const __m256i * p) {
    const auto pairs = [](__m256i a, __m256i b) {
        return _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    };
    const auto quads = [](__m256i a, __m256i b) {
        return _mm256_add_epi32(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
    };
    return quads(pairs(p[0], p[1]), pairs(p[2], p[3]));
}

// The chains' total by the one tree.
inline float chain_total(__m256 lanes) {
    const __m256 pairs = _mm256_hadd_ps(lanes, lanes);
    const __m256 quads = _mm256_hadd_ps(pairs, pairs);
    return _mm_cvtss_f32(_mm_add_ss(_mm256_castps256_ps128(quads), _mm256_extractf128_ps(quads, 1)));
}

// The half-precision scales of n <= 8 blocks as floats, zero past them: gathered four to a 64-bit word in
// general registers, which leaves the vector ports to the block products (inserted one by one into a vector
// they took 16 vector operations per step; not stored and loaded whole: a load of small stores waits). Whole
// steps and half steps take them in pairs: a 32-bit load that ends in the second block's scale, its low half
// then loaded over with the first's (12 instructions for 8 scales, where one load and shift each took 20: the
// one-row product took 0.95x the time from L2).
inline __m256 weight_scales(const block_q8_0 * x, int n) {
    if (n == CHAINS || n == CHAINS / 2) {
        const auto pair = [&](int j) -> uint64_t {
            uint32_t t;
            std::memcpy(&t, (const char *)&x[j + 1].d - 2, 4);
            std::memcpy(&t, &x[j].d, 2);
            return t;
        };
        const uint64_t lo = pair(0) | pair(2) << 32;
        const uint64_t hi = n == CHAINS ? pair(4) | pair(6) << 32 : 0;
        return _mm256_cvtph_ps(_mm_insert_epi64(_mm_cvtsi64_si128((int64_t)lo), (int64_t)hi, 1));
    }
    const auto d = [&](int j) { return j < n ? (uint64_t)x[j].d : 0; };
    const uint64_t lo = d(0) | d(1) << 16 | d(2) << 32 | d(3) << 48;
    const uint64_t hi = d(4) | d(5) << 16 | d(6) << 32 | d(7) << 48;
    return _mm256_cvtph_ps(_mm_insert_epi64(_mm_cvtsi64_si128((int64_t)lo), (int64_t)hi, 1));
}

// Blocks b + 4 h .. of S weight rows (n of them in all, counted from b; N when known, 0 if not) against the
// activation, quad_sums of their dots per row into u: the activation's four blocks are loaded, and their
// magnitudes and masks taken, once for all the rows, and stay in registers (loaded again for each row, as a
// whole step's eight do not fit, they took 1.15x the time from L2).
template <int S, int N>
inline void quad_dots(const block_q8_0 * const * w, const ActivationBytes * a, int64_t b, int h, int n, __m256i * u) {
    const int m = (N ? N : n) - 4 * h;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i mag[4], neg[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m256i v = _mm256_load_si256((const __m256i *)a[b + 4 * h + k].v);
        mag[k] = _mm256_abs_epi8(v);
        neg[k] = _mm256_cmpgt_epi8(_mm256_setzero_si256(), v);
    }
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s) {
        __m256i p[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            if (k < m) { // no load past the row's blocks
                const __m256i q = _mm256_loadu_si256((const __m256i *)w[s][b + 4 * h + k].qs);
                p[k] = _mm256_madd_epi16(_mm256_maddubs_epi16(mag[k], _mm256_xor_si256(q, neg[k])), ones);
            } else {
                p[k] = _mm256_setzero_si256();
            }
        }
        u[s] = quad_sums(p);
    }
}

// Blocks b.. of S weight rows against the activation (N of them, or n where N is 0; zero past them), their dots
// gathered into the lanes of one vector per row, added to the row's chains. A last step of up to four blocks
// sums only those (rows of 12 blocks spent a third of their time on the empty half of their second step). No
// software prefetch: the hardware's keeps the streams in flight (a kernel that only loads the blocks reads
// at 0.94 of a read pass), and prefetches cost more than they gain: 1.05-1.8x the time from memory, each line
// 384 bytes to 1 KiB ahead non-temporal or 2-8 KiB ahead into L1 or L2, or a few lines at each 4 KiB page (the
// hardware's streams then seemed to stall there); 256 bytes ahead gained nothing. On 2 MiB pages too: 512
// bytes to 1 KiB ahead non-temporal, 2 KiB into L1 and 4 KiB into L2 took 1.0-1.3x the time.
template <int S, int N>
inline void rows_step_q8_0(const block_q8_0 * const * w, RowActivation a, int64_t b, int n, __m256 * acc) {
    const int m = N ? N : n;
    __m256i lo[S], hi[S] = {};
    quad_dots<S, N>(w, a.q, b, 0, n, lo);
    if (m > 4) {
        quad_dots<S, N>(w, a.q, b, 1, n, hi);
    }
    const __m256i neg_sums = _mm256_loadu_si256((const __m256i *)(a.neg_sums + b));
    const __m256 dy = _mm256_loadu_ps(a.d + b);
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s) {
        __m256i sums;
        if (m > 4) {
            sums = _mm256_add_epi32(_mm256_blend_epi32(lo[s], hi[s], 0xF0),
                                    _mm256_permute2x128_si256(lo[s], hi[s], 0x21));
        } else {
            sums = _mm256_zextsi128_si256(
                _mm_add_epi32(_mm256_castsi256_si128(lo[s]), _mm256_extracti128_si256(lo[s], 1)));
        }
        sums = _mm256_add_epi32(sums, neg_sums);
        const __m256 sc = _mm256_mul_ps(weight_scales(w[s] + b, m), dy);
        acc[s] = _mm256_fmadd_ps(sc, _mm256_cvtepi32_ps(sums), acc[s]);
    }
}

// Short rows are read in more runs side by side than the float kernels' STREAMS: each run is one more stream the
// hardware keeps in flight, and an activation block's magnitudes and masks serve more rows (on 2 MiB pages one
// thread read rows of 12 blocks at 0.92 of a read pass in eight runs, 0.88 in four; rows of 48 and 128 blocks
// gained nothing, 0.92-0.97 either way).
constexpr int SHORT_ROW_BLOCKS = 16, SHORT_ROW_STREAMS = 8;

// S runs of per weight rows against one activation row, row j of every run at once (in_streams), eight
// blocks per step and a last one of TAIL (0: of whatever is left), which the caller knows for the whole call:
// rows of 12 blocks, a compile-time tail without the tests on n, took 0.9x the time. Four rows' chains at a
// time are totalled together, each by chain_total's tree.
template <int S, int TAIL>
void stream_rows_q8_0(int64_t nb, const char * x, size_t stride, int64_t per, RowActivation a, float * out) {
    for (int64_t j = 0; j < per; ++j) {
        const block_q8_0 * w[S];
        __m256 acc[S];
#pragma GCC unroll 8
        for (int s = 0; s < S; ++s) {
            w[s] = (const block_q8_0 *)(x + (s * per + j) * (int64_t)stride);
            acc[s] = _mm256_setzero_ps();
        }
        int64_t b = 0;
        for (; b + CHAINS <= nb; b += CHAINS) {
            rows_step_q8_0<S, CHAINS>(w, a, b, CHAINS, acc);
        }
        if (b < nb) {
            rows_step_q8_0<S, TAIL>(w, a, b, (int)(nb - b), acc);
        }
#pragma GCC unroll 2
        for (int g = 0; g + 4 <= S; g += 4) {
            const __m128 t = sum_rows4(acc[g], acc[g + 1], acc[g + 2], acc[g + 3]);
            out[g * per + j] = _mm_cvtss_f32(t);
            out[(g + 1) * per + j] = _mm_cvtss_f32(_mm_movehdup_ps(t));
            out[(g + 2) * per + j] = _mm_cvtss_f32(_mm_movehl_ps(t, t));
            out[(g + 3) * per + j] = _mm_cvtss_f32(_mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 3, 3, 3)));
        }
#pragma GCC unroll 4
        for (int s = S / 4 * 4; s < S; ++s) { // unrolled, so the sums never go through memory
            out[s * per + j] = chain_total(acc[s]);
        }
    }
}

// Eight blocks' quants turned so that vector k's lane i holds bytes 4k..4k+3 of block i (blocks past n zero):
// the products of eight blocks then add up lane by lane, each lane one block's dot, with no horizontal sums.
// Each vector is loaded as two halves, block i's and block i + 4's, so the turn stays within 128-bit lanes
// (whole vectors loaded and their halves swapped by lane permutes, one a cycle here, took 1.06x the time of
// the product against four activation rows).
inline void transposed_quants(const block_q8_0 * x, int n, __m256i * out) {
    const auto half = [&](int i, int at) {
        return i < n ? _mm_loadu_si128((const __m128i *)(x[i].qs + at)) : _mm_setzero_si128();
    };
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        __m256i r[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            r[i] = _mm256_set_m128i(half(i + 4, 16 * h), half(i, 16 * h));
        }
        const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
        const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
        out[4 * h] = _mm256_unpacklo_epi64(t0, t2);
        out[4 * h + 1] = _mm256_unpackhi_epi64(t0, t2);
        out[4 * h + 2] = _mm256_unpacklo_epi64(t1, t3);
        out[4 * h + 3] = _mm256_unpackhi_epi64(t1, t3);
    }
}

// A vector's bytes as an element std::vector keeps aligned (as a template argument __m256i loses its attributes).
struct alignas(32) VectorBytes {
    int8_t b[32];
};

// From this many activation rows a weight block's bytes go to i16 once and each row's products take no sign moves
// (below it the sign moves cost less than the wider activation rows: two rows took 1.1x the time from memory).
constexpr int WIDE_COLS = 4;

// The activation rows of a call as the several-row kernels read them, step by step (eight blocks a step):
// step s's turned vectors (as transposed_quants turns them) of every row side by side, row c's k-th at
// q + (s * cols + c) * CHAINS + k; from WIDE_COLS rows each as two vectors of i16 (its even bytes, then its odd
// ones, each in the place of its byte pair) at q + 2 ((s * cols + c) * CHAINS + k), and the scales over 256.
// The scales as floats at d + (s * cols + c) * CHAINS (zero past the blocks), so a step's loads are fixed
// offsets from one pointer.
struct ColsActivations {
    const __m256i * q;
    const float * d;
};

ColsActivations cols_activations(int64_t nb, const block_q8_0 * const * y, int cols) {
    thread_local std::vector<VectorBytes> t;
    thread_local std::vector<float> d;
    const bool wide = cols >= WIDE_COLS;
    const int64_t steps = (nb + CHAINS - 1) / CHAINS;
    t.resize((size_t)((wide ? 2 : 1) * cols * steps * CHAINS));
    d.resize((size_t)(cols * steps * CHAINS));
    const __m256 scale = _mm256_set1_ps(wide ? 1.0f / 256 : 1.0f);
    for (int64_t s = 0; s < steps; ++s) {
        const int64_t b = s * CHAINS;
        const int n = nb - b < CHAINS ? (int)(nb - b) : CHAINS;
        for (int c = 0; c < cols; ++c) {
            const size_t at = (size_t)((s * cols + c) * CHAINS);
            _mm256_storeu_ps(&d[at], _mm256_mul_ps(weight_scales(y[c] + b, n), scale));
            if (!wide) {
                transposed_quants(y[c] + b, n, (__m256i *)&t[at]);
                continue;
            }
            __m256i q[CHAINS];
            transposed_quants(y[c] + b, n, q);
            for (int k = 0; k < CHAINS; ++k) {
                auto * to = (__m256i *)&t[2 * (at + k)];
                _mm256_store_si256(to, _mm256_srai_epi16(_mm256_slli_epi16(q[k], 8), 8));
                _mm256_store_si256(to + 1, _mm256_srai_epi16(q[k], 8));
            }
        }
    }
    return {(const __m256i *)t.data(), d.data()};
}

// Weight blocks x[0..n) (n <= 8) against the C activation rows of one step (yq, dy: that step's quants and
// scales): the blocks are turned and their scales converted once; each row's block dots (exact integers, as the
// one-row path's) then go into the lanes of acc[c] as there, so each row's result has the bits of its one-row
// product. Below WIDE_COLS rows the turned blocks' signs move once and onto each row's quants; from it
// their even bytes are shifted up a byte and their odd ones masked in place, each 256 times its value as an i16,
// and each row's i16 pairs multiply them, one multiply per 16 products as the 8-bit pair products and their
// widening take, with no sign moves. Each lane then holds 256 times the block dot (at most 2^27: exact), which
// as a float is exactly 256 times the dot's (that has at most 24 significant bits), and the scales over 256
// (exact) make each product the one-row path's real number. Each turned vector goes through every row before
// the next, so a row keeps one running sum of its dots and the turned weights need not stay in registers across
// the rows.
template <int C>
inline void cols_step(const block_q8_0 * x, int n, const __m256i * yq, const float * dy, __m256 * acc) {
    __m256i q[CHAINS];
    transposed_quants(x, n, q);
    const __m256i ones = _mm256_set1_epi16(1), high = _mm256_set1_epi16((short)0xFF00);
    __m256i dots[C];
#pragma GCC unroll 8
    for (int k = 0; k < CHAINS; ++k) {
        const __m256i aq = _mm256_sign_epi8(q[k], q[k]);
        const __m256i even = _mm256_slli_epi16(q[k], 8), odd = _mm256_and_si256(q[k], high);
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) {
            __m256i p;
            if constexpr (C >= WIDE_COLS) {
                const __m256i * y = yq + 2 * (c * CHAINS + k);
                p = _mm256_add_epi32(_mm256_madd_epi16(even, _mm256_load_si256(y)),
                                     _mm256_madd_epi16(odd, _mm256_load_si256(y + 1)));
            } else {
                const __m256i sy = _mm256_sign_epi8(_mm256_load_si256(yq + c * CHAINS + k), q[k]);
                p = _mm256_madd_epi16(_mm256_maddubs_epi16(aq, sy), ones);
            }
            dots[c] = k == 0 ? p : _mm256_add_epi32(dots[c], p);
            // One running sum per row: regrouped into trees by the compiler, the partial sums spill (1.03x the time).
            asm("" : "+x"(dots[c]));
        }
    }
    const __m256 ws = weight_scales(x, n);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
        const __m256 sc = _mm256_mul_ps(ws, _mm256_loadu_ps(dy + c * CHAINS));
        acc[c] = _mm256_fmadd_ps(sc, _mm256_cvtepi32_ps(dots[c]), acc[c]);
    }
}

// Weight rows against C activation rows, one weight row at a time, eight blocks per step (whole steps with
// their count of blocks known when compiled).
template <int C>
void rows_cols_q8_0(int64_t nb, const char * x, size_t stride, int64_t rows, ColsActivations a,
                    float * const * out) {
    const int64_t whole = nb / CHAINS;
    const int last = (int)(nb - whole * CHAINS);
    constexpr int64_t step_vectors = (C >= WIDE_COLS ? 2 : 1) * C * CHAINS;
    for (int64_t r = 0; r < rows; ++r) {
        const auto * w = (const block_q8_0 *)(x + r * (int64_t)stride);
        __m256 acc[C];
        for (__m256 & v : acc) {
            v = _mm256_setzero_ps();
        }
        const __m256i * yq = a.q;
        const float * dy = a.d;
        for (int64_t s = 0; s < whole; ++s, w += CHAINS, yq += step_vectors, dy += C * CHAINS) {
            prefetch_ahead(w, CHAINS * sizeof(block_q8_0));
            cols_step<C>(w, CHAINS, yq, dy, acc);
        }
        if (last > 0) {
            cols_step<C>(w, last, yq, dy, acc);
        }
        // Four rows' totals at once where four are left, each by chain_total's tree.
        int c = 0;
        for (; c + 4 <= C; c += 4) {
            alignas(16) float totals[4];
            _mm_store_ps(totals, sum_rows4(acc[c], acc[c + 1], acc[c + 2], acc[c + 3]));
            for (int i = 0; i < 4; ++i) {
                out[c + i][r] = totals[i];
            }
        }
        for (; c < C; ++c) {
            out[c][r] = chain_total(acc[c]);
        }
    }
}

void rows_q8_0_q8_0(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, size_t y_stride, int cols,
                    float * out, size_t out_stride) {
    const int64_t nb = n / QK8_0;
    const block_q8_0 * ys[MAX_DOT_COLS];
    float * outs[MAX_DOT_COLS];
    for (int c = 0; c < cols; ++c) {
        ys[c] = (const block_q8_0 *)((const char *)y + c * y_stride);
        outs[c] = (float *)((char *)out + c * out_stride);
    }
    const auto * xc = (const char *)x;
    if (cols == 1) {
        const RowActivation a = row_activation(nb, ys[0]);
        const bool tail4 = nb % CHAINS == CHAINS / 2;
        const auto run = [&](auto streams, int64_t first, int64_t per) {
            constexpr int S = decltype(streams)::value;
            (tail4 ? stream_rows_q8_0<S, CHAINS / 2> : stream_rows_q8_0<S, 0>)(nb, xc + first * (int64_t)stride,
                                                                              stride, per, a, out + first);
        };
        if (nb <= SHORT_ROW_BLOCKS) {
            in_streams<SHORT_ROW_STREAMS>(rows, run);
        } else {
            in_streams(rows, run);
        }
        return;
    }
    using ColsKernel = void (*)(int64_t, const char *, size_t, int64_t, ColsActivations, float * const *);
    static constexpr ColsKernel by_cols[MAX_DOT_COLS - 1] = {rows_cols_q8_0<2>, rows_cols_q8_0<3>, rows_cols_q8_0<4>,
                                                             rows_cols_q8_0<5>, rows_cols_q8_0<6>, rows_cols_q8_0<7>,
                                                             rows_cols_q8_0<8>};
    by_cols[cols - 2](nb, xc, stride, rows, cols_activations(nb, ys, cols), outs);
}

// The 64 values 64 J.. of a q4_K/q5_K super-block against y, sub-blocks 2 J and 2 J + 1 times their scales,
// which sit at i32 elements 2 J % 4 and 2 J % 4 + 1 of scales (pairs of i16).
template <bool FIVE, int J>
inline __m256i dot_qkx_64(const uint8_t * qs, const int8_t * y, __m256i hbits, __m256i scales) {
    __m256i lo, hi;
    levels_qkx<FIVE, J>(qs, hbits, lo, hi);
    const __m256i y0 = _mm256_loadu_si256((const __m256i *)(y + 64 * J));
    const __m256i y1 = _mm256_loadu_si256((const __m256i *)(y + 64 * J + 32));
    return _mm256_add_epi32(dot_u8_s8(lo, y0, spread_i32<2 * J % 4>(scales)),
                            dot_u8_s8(hi, y1, spread_i32<2 * J % 4 + 1>(scales)));
}

// q4_K and q5_K: 8 sub-blocks of 32 levels with one 6-bit scale and min each; FIVE adds the fifth bit plane.
// Scales and mins stay bytes until shuffles widen them to i16; the mins meet the 16 bsums directly. A
// super-block's integer sums go to float once, d and dmin converted together.
template <bool FIVE> struct DotQkx {
    // Scales 0..3 | 4..7 (bytes 0..7 of sm) to pairs of i16 in the i32 elements of each lane.
    const __m256i scales_0123 = _mm256_setr_epi16(0x8000, 0x8000, 0x8001, 0x8001, 0x8002, 0x8002, 0x8003, 0x8003,
                                                  0x8000, 0x8000, 0x8001, 0x8001, 0x8002, 0x8002, 0x8003, 0x8003);
    const __m256i scales_4567 = _mm256_add_epi16(scales_0123, _mm256_set1_epi16(4));
    // i16 k of the mins, against bsum k (16 values): min k / 2 (bytes 8..15).
    const __m256i mins_spread = _mm256_setr_epi16(0x8008, 0x8008, 0x8009, 0x8009, 0x800A, 0x800A, 0x800B, 0x800B,
                                                  0x800C, 0x800C, 0x800D, 0x800D, 0x800E, 0x800E, 0x800F, 0x800F);
    __m256 acc = _mm256_setzero_ps();

    // One super-block whose scales and mins (scales_mins_k4) fill both lanes of sm.
    void add(const uint8_t * blk, size_t block_bytes, const block_q8_K & y, __m256i sm) {
        prefetch_ahead(blk, block_bytes);
        const __m256i mins =
            _mm256_madd_epi16(_mm256_shuffle_epi8(sm, mins_spread), _mm256_loadu_si256((const __m256i *)y.bsums));
        const __m256i sc_lo = _mm256_shuffle_epi8(sm, scales_0123), sc_hi = _mm256_shuffle_epi8(sm, scales_4567);
        const uint8_t * qh = blk + 4 + K_SCALE_SIZE;
        const uint8_t * qs = FIVE ? qh + QK_K / 8 : qh;
        const __m256i hbits = FIVE ? _mm256_loadu_si256((const __m256i *)qh) : _mm256_setzero_si256();
        const __m256i s01 =
            _mm256_add_epi32(dot_qkx_64<FIVE, 0>(qs, y.qs, hbits, sc_lo), dot_qkx_64<FIVE, 1>(qs, y.qs, hbits, sc_lo));
        const __m256i s23 =
            _mm256_add_epi32(dot_qkx_64<FIVE, 2>(qs, y.qs, hbits, sc_hi), dot_qkx_64<FIVE, 3>(qs, y.qs, hbits, sc_hi));
        const __m256i sum = _mm256_add_epi32(s01, s23);
        // d and dmin, times y.d.
        const __m256 dm = _mm256_castps128_ps256(_mm_mul_ps(_mm_cvtph_ps(_mm_loadu_si32(blk)), _mm_set1_ps(y.d)));
        acc = _mm256_fmadd_ps(_mm256_permutevar8x32_ps(dm, _mm256_setzero_si256()), _mm256_cvtepi32_ps(sum), acc);
        acc = _mm256_fnmadd_ps(_mm256_permutevar8x32_ps(dm, _mm256_set1_epi32(1)), _mm256_cvtepi32_ps(mins), acc);
    }
};

// Super-blocks two by two share the unpacking of their scales and mins.
template <bool FIVE>
float dot_qkx_q8_K(int64_t n, const uint8_t * base, size_t block_bytes, const void * vy) {
    const auto * y = (const block_q8_K *)vy;
    DotQkx<FIVE> dot;
    const int64_t nb = n / QK_K;
    int64_t b = 0;
    for (; b + 2 <= nb; b += 2) {
        const uint8_t * blk = base + b * block_bytes;
        const __m256i sm2 = scales_mins_k4_x2(blk + 4, blk + block_bytes + 4);
        dot.add(blk, block_bytes, y[b], _mm256_permute2x128_si256(sm2, sm2, 0x00));
        dot.add(blk + block_bytes, block_bytes, y[b + 1], _mm256_permute2x128_si256(sm2, sm2, 0x11));
    }
    if (b < nb) {
        const uint8_t * blk = base + b * block_bytes;
        dot.add(blk, block_bytes, y[b], _mm256_broadcastsi128_si256(scales_mins_k4(blk + 4)));
    }
    return hsum_ps(dot.acc);
}

float dot_q4_K_q8_K(int64_t n, const void * x, const void * y) {
    return dot_qkx_q8_K<false>(n, (const uint8_t *)x, sizeof(block_q4_K), y);
}

float dot_q5_K_q8_K(int64_t n, const void * x, const void * y) {
    return dot_qkx_q8_K<true>(n, (const uint8_t *)x, sizeof(block_q5_K), y);
}

// q3_K and q6_K: 16 signed 8-bit scales of 16 values each, levels stored with an offset (4 or 32), taken out
// as the offset times the scaled bsums. The two scales of the 32 values 32 e.. (low lane, high lane) are a pair
// of i16 at i32 element e % 4 of both lanes of pairs[e / 4].
struct ScalesX16 {
    __m256i pairs[2];
    __m256i offset_sum; // sum of scale * bsum, in 8 i32 lanes
};

inline ScalesX16 scales_x16(__m128i sc8, const block_q8_K & y) {
    // Even scales to the low lane, odd ones to the high lane once widened.
    const __m128i evens_odds = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m256i eo = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(sc8, evens_odds));
    return {{_mm256_unpacklo_epi16(eo, eo), _mm256_unpackhi_epi16(eo, eo)},
            _mm256_madd_epi16(_mm256_cvtepi8_epi16(sc8), _mm256_loadu_si256((const __m256i *)y.bsums))};
}

// The q3_K scales straight to their pairs, without the byte form: scale k (stored plus 32) has its low 4 bits
// in byte k % 8 (the high nibble for k >= 8) and its high 2 bits in byte 8 + k % 4 at bit 2 (k / 4). Pairs[0]
// holds scales 0..7 (the low nibbles, bit pairs 0 and 1), pairs[1] scales 8..15 (high nibbles, bit pairs 2
// and 3). Each pair meets its bsums with the other half of every i32 masked off.
inline ScalesX16 scales_x16_q3_K(const block_q3_K & x, const block_q8_K & y) {
    // i16 picks of bytes 4.. of the load below (the 12 scale bytes): the nibble byte, then the high-bits byte.
    const __m256i nibble_bytes = _mm256_setr_epi16(0x8004, 0x8004, 0x8006, 0x8006, 0x8008, 0x8008, 0x800A, 0x800A,
                                                   0x8005, 0x8005, 0x8007, 0x8007, 0x8009, 0x8009, 0x800B, 0x800B);
    const __m256i high_bytes = _mm256_setr_epi16(0x800C, 0x800C, 0x800E, 0x800E, 0x800C, 0x800C, 0x800E, 0x800E,
                                                 0x800D, 0x800D, 0x800F, 0x800F, 0x800D, 0x800D, 0x800F, 0x800F);
    // The picked words' high bytes are 0, so the levels' byte mask serves for low4 (one register fewer to spill).
    const __m256i low4 = _mm256_set1_epi8(0x0F), bits45 = _mm256_set1_epi16(0x30), stored = _mm256_set1_epi16(32);
    const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(x.scales - 4)));
    const __m256i nib = _mm256_shuffle_epi8(v, nibble_bytes), high = _mm256_shuffle_epi8(v, high_bytes);
    // Bit pairs 0, 1 (elements 0, 1 | 2, 3 of each lane) up to bits 4..5; pairs 2, 3 down to them.
    const __m256i high_0 = _mm256_and_si256(_mm256_sllv_epi32(high, _mm256_setr_epi32(4, 4, 2, 2, 4, 4, 2, 2)), bits45);
    const __m256i high_1 = _mm256_and_si256(_mm256_srlv_epi32(high, _mm256_setr_epi32(0, 0, 2, 2, 0, 0, 2, 2)), bits45);
    const __m256i p0 = _mm256_sub_epi16(_mm256_or_si256(_mm256_and_si256(nib, low4), high_0), stored);
    const __m256i p1 = _mm256_sub_epi16(_mm256_or_si256(_mm256_srli_epi16(nib, 4), high_1), stored);
    const __m256i keep = _mm256_setr_epi32(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, -65536, -65536, -65536, -65536);
    const __m256i b0 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)y.bsums));
    const __m256i b1 = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(y.bsums + 8)));
    return {{p0, p1},
            _mm256_add_epi32(_mm256_madd_epi16(p0, _mm256_and_si256(b0, keep)),
                             _mm256_madd_epi16(p1, _mm256_and_si256(b1, keep)))};
}

// Products of the 32 levels 32 e.. with y, each half times its scale, for e % 4 = E and pairs[e / 4].
template <int E> inline __m256i dot_scaled(__m256i levels, const int8_t * y, __m256i pairs) {
    return dot_u8_s8(levels, _mm256_loadu_si256((const __m256i *)y), spread_i32<E>(pairs));
}

float dot_q6_K_q8_K(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q6_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    __m256 acc = _mm256_setzero_ps();
    for (int64_t b = 0; b < n / QK_K; ++b) {
        prefetch_ahead(&x[b], sizeof(block_q6_K));
        const ScalesX16 s = scales_x16(_mm_loadu_si128((const __m128i *)x[b].scales), y[b]);
        // Levels are stored plus 32: 32 * sum(scale * bsum) comes out.
        __m256i sum = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(s.offset_sum, 5));
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            __m256i q[4];
            levels_q6_K(x[b], half, q);
            const int8_t * yq = y[b].qs + 128 * half;
            const __m256i p01 = _mm256_add_epi32(dot_scaled<0>(q[0], yq, s.pairs[half]),
                                                 dot_scaled<1>(q[1], yq + 32, s.pairs[half]));
            const __m256i p23 = _mm256_add_epi32(dot_scaled<2>(q[2], yq + 64, s.pairs[half]),
                                                 dot_scaled<3>(q[3], yq + 96, s.pairs[half]));
            sum = _mm256_add_epi32(sum, _mm256_add_epi32(p01, p23));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16(x[b].d) * y[b].d), _mm256_cvtepi32_ps(sum), acc);
    }
    return hsum_ps(acc);
}

// Steps 2 and 3 of each chunk come times 16, so steps 0 and 1 take their scales times 16: the super-block's
// integer sum is taken 16 times, exact, and the factor goes out with the float scale.
float dot_q3_K_q8_K(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q3_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    __m256 acc = _mm256_setzero_ps();
    // Two super-blocks per pass (1.04x in L1; one accumulator, in order).
#pragma GCC unroll 2
    for (int64_t b = 0; b < n / QK_K; ++b) {
        prefetch_ahead(&x[b], sizeof(block_q3_K));
        const ScalesX16 s = scales_x16_q3_K(x[b], y[b]);
        // Levels are stored plus 4: 4 * sum(scale * bsum) comes out, times 16.
        __m256i sum = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(s.offset_sum, 6));
#pragma GCC unroll 2
        for (int chunk = 0; chunk < 2; ++chunk) {
            __m256i levels[4];
            levels_q3_K(x[b], chunk, levels);
            const int8_t * yq = y[b].qs + 128 * chunk;
            const __m256i pairs16 = _mm256_slli_epi16(s.pairs[chunk], 4);
            const __m256i p01 = _mm256_add_epi32(dot_scaled<0>(levels[0], yq, pairs16),
                                                 dot_scaled<1>(levels[1], yq + 32, pairs16));
            const __m256i p23 = _mm256_add_epi32(dot_scaled<2>(levels[2], yq + 64, s.pairs[chunk]),
                                                 dot_scaled<3>(levels[3], yq + 96, s.pairs[chunk]));
            sum = _mm256_add_epi32(sum, _mm256_add_epi32(p01, p23));
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(fp16(x[b].d) * y[b].d * (1.0f / 16)), _mm256_cvtepi32_ps(sum), acc);
    }
    return hsum_ps(acc);
}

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

const KernelTable & kernels_avx2() {
    static const KernelTable table = {
        "avx2",      W,           vec_gemm_tile, interleave_rows, vec_dot_f32, vec_rows_f32, vec_rows_f16_f32, vec_rows_f16_f32_cols, fp16_to_fp32, fp32_to_fp16,
        rows_q8_0<block_q4_0>, rows_q8_0_q8_0, dot_q3_K_q8_K, dot_q4_K_q8_K, dot_q5_K_q8_K, dot_q6_K_q8_K, quantize_q8_0, quantize_q8_K, vec_attn_scores, vec_attn_values,
        vec_max_f32, vec_exp_sub_sum, vec_exp2_sub_sum, vec_scale_f32, vec_sigmoid_f32, vec_silu_f32, vec_gelu_f32,
        vec_gelu_erf_f32, vec_tanh_f32, vec_log_f32, vec_swoosh_f32, vec_glu_f32, vec_sum_f32, vec_sum_sq_dev_f32, vec_norm_apply_f32, vec_add_f32, vec_mul_f32,
        transpose_32, transpose_16, transpose_f16_f32, transpose_f32_f16,
        vec_key_scores_f32, vec_key_scores_f16, vec_value_sum_f32, vec_value_sum_f16, key_scores_q8_0, vec_value_sum_q8_0,
        vec_lanes_scores, vec_lanes_values, vec_lanes_softmax,
    };
    return table;
}

} // namespace ggml_cpu
