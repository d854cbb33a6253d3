// AVX-512 table: the float kernels at 512 bits (the matrix-vector row dots at 256); the K-quant dot products
// in their VNNI form where the CPU has avx512_vnni (q3_K's with GFNI where it has gfni too), else from the
// AVX2 table (every AVX-512 CPU has AVX2). q4_0 and q8_0 stay AVX2: their VNNI rows took 1.03-1.3x and
// 1.05-1.18x the AVX2 set's time from memory, and q8_0's row dot against several activation rows must give
// each the bits of its single-row form. The decoding q8_0 key scores are integer ones with VNNI (below), else
// float ones. Compiled with AVX-512 flags: called only after the CPU check.
#include "../../types/quants.h"
#include "kernels.h"

// GCC 12 flags its own AVX-512 conversion and reduction helpers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cmath>
#include <vector>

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

// ---- q8_0 key scores with AVX-512 VNNI, several query rows at once ----
// The query is taken to 16-bit integers per block as the AVX2 table's key scores take it, each as a low byte
// (unsigned) and a high byte biased by 128 (unsigned); dpbusd multiplies each by four key bytes at once. Sixteen
// rows' blocks are transposed to one row per lane, so a block's exact integer dot of each row lands in its own
// lane and one multiply-add per sixteen rows takes it times the scales, in block order: each score has the bits
// of the AVX2 kernel's. The transpose is shared by every query row of the call; a query's two dpbusd take 64
// products where a float multiply-add takes 16.

struct QueryBytes {
    uint32_t lo[QK8_0 / 4], hi[QK8_0 / 4]; // four dimensions' low bytes, and high bytes + 128
};

// Sixteen rows' blocks b, transposed: t[c] lane r holds key bytes 4c..4c+3 of row r.
[[gnu::target("avx512vnni")]] inline void transposed_block(const block_q8_0 * const * row, int64_t b, __m512i t[8]) {
    __m512i z[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const __m256i a = _mm256_loadu_si256((const __m256i *)row[i][b].qs);
        const __m256i c = _mm256_loadu_si256((const __m256i *)row[i + 8][b].qs);
        z[i] = _mm512_inserti64x4(_mm512_castsi256_si512(a), c, 1);
    }
    __m512i u[8];
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 4) {
        const __m512i t0 = _mm512_unpacklo_epi32(z[i], z[i + 1]), t1 = _mm512_unpackhi_epi32(z[i], z[i + 1]);
        const __m512i t2 = _mm512_unpacklo_epi32(z[i + 2], z[i + 3]), t3 = _mm512_unpackhi_epi32(z[i + 2], z[i + 3]);
        u[i] = _mm512_unpacklo_epi64(t0, t2);
        u[i + 1] = _mm512_unpackhi_epi64(t0, t2);
        u[i + 2] = _mm512_unpacklo_epi64(t1, t3);
        u[i + 3] = _mm512_unpackhi_epi64(t1, t3);
    }
    // Within each 256-bit half: the low 128 bits of u[k] and u[k + 4] make column k, the high ones column k + 4.
    const __m512i low = _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13);
    const __m512i high = _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        t[k] = _mm512_permutex2var_epi64(u[k], low, u[k + 4]);
        t[k + 4] = _mm512_permutex2var_epi64(u[k], high, u[k + 4]);
    }
}

// The scales of block b of sixteen rows as floats, in row order.
inline __m512 row_scales16(const block_q8_0 * const * row, int64_t b) {
    uint64_t w[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const auto d = [&](int r) { return (uint64_t)row[4 * i + r][b].d; };
        w[i] = d(0) | d(1) << 16 | d(2) << 32 | d(3) << 48;
    }
    return _mm512_cvtph_ps(_mm256_setr_epi64x((int64_t)w[0], (int64_t)w[1], (int64_t)w[2], (int64_t)w[3]));
}

// s[g * s_stride + j] = the dot of key row j with query g (g < Q), sixteen rows at a time.
template <int Q>
[[gnu::target("avx512vnni"), gnu::noinline]] void key_scores_q8_0_vnni_of(const void * k, size_t stride, int64_t n,
                                                                        const QueryBytes * qb, const float * dq,
                                                                        int64_t nb, float * s, size_t s_stride,
                                                                        RowsAlong along) {
    const char * base = (const char *)k;
    const size_t row_bytes = (size_t)nb * sizeof(block_q8_0);
    const int64_t ahead = rows_ahead(n, row_bytes);
    const __m512i ones = _mm512_set1_epi8(1);
    for (int64_t j0 = 0; j0 < n; j0 += L) {
        const block_q8_0 * row[L];
#pragma GCC unroll 16
        for (int r = 0; r < L; ++r) {
            row[r] = (const block_q8_0 *)(base + (size_t)(j0 + r < n ? j0 + r : n - 1) * stride); // past n - 1, n - 1
        }
        for (int r = 0; along.rows && r < L; ++r) {
            fetch_row_ahead<2>(along.rows, along.stride, along.bytes, j0 + r + ahead, n);
        }
        if (stride == row_bytes) {
            const int64_t from = j0 + ahead < n ? j0 + ahead : n;
            const int64_t to = from + L < n ? from + L : n;
            prefetch_lines(base + (size_t)from * stride, (size_t)(to - from) * row_bytes);
        } else {
#pragma GCC unroll 16
            for (int r = 0; r < L; ++r) {
                fetch_row_ahead(base, stride, row_bytes, j0 + r + ahead, n);
            }
        }
        __m512 sums[Q];
#pragma GCC unroll 4
        for (int g = 0; g < Q; ++g) {
            sums[g] = _mm512_setzero_ps();
        }
        for (int64_t b = 0; b < nb; ++b) {
            __m512i t[8];
            transposed_block(row, b, t);
            // The high bytes' bias: 128 times each row's byte sum, taken off before the products.
            __m512i bias = _mm512_setzero_si512();
#pragma GCC unroll 8
            for (int c = 0; c < 8; ++c) {
                bias = _mm512_dpbusd_epi32(bias, ones, t[c]);
            }
            bias = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_slli_epi32(bias, 7));
            const __m512 dk = row_scales16(row, b);
#pragma GCC unroll 4
            for (int g = 0; g < Q; ++g) {
                const QueryBytes & q = qb[g * nb + b];
                __m512i lo = _mm512_setzero_si512(), hi = bias;
#pragma GCC unroll 8
                for (int c = 0; c < 8; ++c) {
                    lo = _mm512_dpbusd_epi32(lo, _mm512_set1_epi32((int)q.lo[c]), t[c]);
                    hi = _mm512_dpbusd_epi32(hi, _mm512_set1_epi32((int)q.hi[c]), t[c]);
                }
                const __m512i dot = _mm512_add_epi32(lo, _mm512_slli_epi32(hi, 8));
                const __m512 scales = _mm512_mul_ps(dk, _mm512_set1_ps(dq[g * nb + b]));
                sums[g] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), scales, sums[g]);
            }
        }
        const __mmask16 live = n - j0 >= L ? (__mmask16)0xFFFF : (__mmask16)((1u << (n - j0)) - 1);
#pragma GCC unroll 4
        for (int g = 0; g < Q; ++g) {
            _mm512_mask_storeu_ps(s + g * s_stride + j0, live, sums[g]);
        }
    }
}

// Query rows four at a time, then fewer (as by_query_groups gives them).
[[gnu::target("avx512vnni")]] void key_scores_q8_0_vnni(const void * k, size_t stride, int64_t n, const float * q,
                                                        int64_t d, float * s, RowsAlong along, QueryRows rows) {
    thread_local std::vector<QueryBytes> qb;
    thread_local std::vector<float> dq;
    const int64_t nb = d / QK8_0;
    alignas(32) int16_t q16[QK8_0];
    qb.resize((size_t)(rows.n * nb));
    dq.resize((size_t)(rows.n * nb));
    for (int g = 0; g < rows.n; ++g) {
        for (int64_t b = 0; b < nb; ++b) {
            const int64_t at = g * nb + b;
            query_blocks16_avx2(q + g * rows.in_stride + b * QK8_0, 1, q16, &dq[(size_t)at]);
            for (int c = 0; c < QK8_0 / 4; ++c) {
                uint32_t lo = 0, hi = 0;
                for (int e = 0; e < 4; ++e) {
                    const uint16_t v = (uint16_t)q16[4 * c + e];
                    lo |= (uint32_t)(v & 0xFF) << 8 * e;
                    hi |= (uint32_t)(((v >> 8) ^ 0x80) & 0xFF) << 8 * e;
                }
                qb[(size_t)at].lo[c] = lo;
                qb[(size_t)at].hi[c] = hi;
            }
        }
    }
    by_query_groups(rows, [&](int g, int nq) {
        const QueryBytes * qg = qb.data() + g * nb;
        const float * dg = dq.data() + g * nb;
        float * sg = s + g * rows.out_stride;
        if (nq == MAX_QUERIES) {
            key_scores_q8_0_vnni_of<MAX_QUERIES>(k, stride, n, qg, dg, nb, sg, rows.out_stride, along);
        } else if (nq == 2) {
            key_scores_q8_0_vnni_of<2>(k, stride, n, qg, dg, nb, sg, rows.out_stride, along);
        } else {
            key_scores_q8_0_vnni_of<1>(k, stride, n, qg, dg, nb, sg, rows.out_stride, along);
        }
    }, true);
}

} // namespace

const KernelTable & kernels_avx512_no_vnni() {
    static const KernelTable table = [] {
        KernelTable t = kernels_avx2_no_vnni();
        t.name = "avx512-novnni";
        t.width = W;
        t.gemm_tile = vec_gemm_tile<float>;
        t.gemm_tile_f16 = vec_gemm_tile<ggml_fp16_t>;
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
        t.glu_f32 = vec_glu_f32;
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

const KernelTable & kernels_avx512() {
    static const KernelTable table = [] {
        KernelTable t = kernels_avx512_no_vnni();
        t.name = "avx512";
        if (__builtin_cpu_supports("avxvnni")) { // the q8_0 rows are the AVX2 table's
            t.rows_q8_0_q8_0 = rows_q8_0_q8_0_avx_vnni;
        }
        if (__builtin_cpu_supports("avx512vnni")) {
            t.dot_q3_K_q8_K = __builtin_cpu_supports("gfni") ? dot_q3_K_q8_K_gfni : dot_q3_K_q8_K_vnni;
            t.dot_q4_K_q8_K = dot_q4_K_q8_K_vnni;
            t.dot_q5_K_q8_K = dot_q5_K_q8_K_vnni;
            t.dot_q6_K_q8_K = dot_q6_K_q8_K_vnni;
            t.key_scores_q8_0 = key_scores_q8_0_vnni;
        }
        return t;
    }();
    return table;
}

} // namespace ggml_cpu
