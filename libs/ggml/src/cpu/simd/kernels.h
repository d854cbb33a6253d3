// The hot inner loops, built once per instruction set; kernels() returns the best set this CPU runs.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace ggml_cpu {

inline constexpr int GEMM_ROWS = 6;  // activation rows per register tile
inline constexpr int MAX_WIDTH = 32; // the widest kernel set's panel width
inline constexpr int MAX_DOT_COLS = 8; // activation rows per call of the q8_0 row dots
inline constexpr int MAX_F16_DOT_COLS = 16; // and of the f16 ones: a streaming chunk's frames in one call

// Rows a decoding row's key scores bring into L2 as they pass the keys, row j with key row j (rows NULL: none):
// the value rows the scores weigh next, read from memory beside the keys rather than in a stream of their own
// after them.
struct RowsAlong {
    const char * rows;
    size_t stride, bytes;
};

// The most bytes of rows the decoding attention brings along (past them, each row would come from memory
// twice); the kernels fetch rows from further ahead where theirs are more, as those come from memory.
inline constexpr size_t ALONG_MAX_BYTES = 256 << 10;

// The query rows that read the same key and value rows in one decoding call (query heads sharing a key-value
// head): row g's query or weights at in + g * in_stride floats, its scores or output at out + g * out_stride.
struct QueryRows {
    int n = 1;
    size_t in_stride = 0, out_stride = 0;
};

struct KernelTable {
    const char * name;
    int width; // floats per packed weight panel and per attention column block (two vectors)

    // c[r * ldc + i] (+)= sum_k bp[k * GEMM_ROWS + r] * ap[k * width + i] for r < rows, i < cols.
    void (*gemm_tile)(const float * ap, const float * bp, int64_t kc, float * c, int64_t ldc, int rows, int cols,
                      bool accumulate);
    // The same over an f16 panel, widened in registers: the bits of gemm_tile over the panel as f32. NULL in
    // the generic table, whose scalar widening would run once per tile rather than once per product.
    void (*gemm_tile_f16)(const ggml_fp16_t * ap, const float * bp, int64_t kc, float * c, int64_t ldc, int rows,
                          int cols, bool accumulate);
    // out[d * n + r] = rows[r][d] for r < n, d < k: rows interleaved by depth, as gemm_tile reads its panels.
    void (*interleave_rows)(const float * const * rows, int n, int64_t k, float * out);
    float (*dot_f32)(const float * x, const float * y, int64_t n);
    // f32 and f16 weight rows of n values (stride bytes apart) against one f32 activation row y: out[j] = the dot
    // of row j, its bits the same whatever rows share the call (f32: dot_f32's).
    void (*rows_f32)(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out);
    void (*rows_f16_f32)(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out);
    // f16 against up to MAX_F16_DOT_COLS activation rows at once (row c at y + c * y_stride bytes), each weight
    // vector loaded and converted once for several of them: out[c * out_stride bytes + j] = the dot of weight
    // row j with activation row c, the bits rows_f16_f32 gives it.
    void (*rows_f16_f32_cols)(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, size_t y_stride,
                              int cols, float * out, size_t out_stride);
    void (*fp16_to_fp32)(const ggml_fp16_t * x, float * y, int64_t n);
    void (*fp32_to_fp16)(const float * x, ggml_fp16_t * y, int64_t n);

    // Weight rows of n values against an activation row quantised to Q8_0 (q4_0, q8_0) or Q8_K (K-quants).
    // q4_0: out[j] = the dot of weight row j (rows stride bytes apart) for j < rows, several rows per call
    // (each row's bits the same whatever the rows beside it).
    void (*rows_q4_0_q8_0)(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out);
    // q8_0 against up to MAX_DOT_COLS activation rows at once (row c at y + c * y_stride bytes), each weight
    // block read once for all of them: out[c * out_stride bytes + j] = the dot of weight row j with activation
    // row c, for j < rows, c < cols. Each product has the bits it has alone, whatever rows and columns share
    // the call.
    void (*rows_q8_0_q8_0)(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, size_t y_stride,
                           int cols, float * out, size_t out_stride);
    float (*dot_q3_K_q8_K)(int64_t n, const void * x, const void * y);
    float (*dot_q4_K_q8_K)(int64_t n, const void * x, const void * y);
    float (*dot_q5_K_q8_K)(int64_t n, const void * x, const void * y);
    float (*dot_q6_K_q8_K)(int64_t n, const void * x, const void * y);

    // Activation rows (k a multiple of the block size) quantised for the integer dot products above.
    void (*quantize_q8_0)(const float * x, void * y, int64_t k);
    void (*quantize_q8_K)(const float * x, void * y, int64_t k);

    // Attention tiles over n keys (n a multiple of width) for up to GEMM_ROWS query rows:
    // s[r * lds + j] (+)= sum_d q[r][d] * kt[r][j / width * ldb + d * ldk + j % width]   (kt: keys transposed,
    // one column per key, in blocks of width columns ldb apart: ldb = width for one plain matrix).
    // row_max, where not NULL: row_max[r] = max(row_max[r], the row's stored scores); NaN is never taken.
    void (*attn_scores)(int rows, const float * const * q, const float * const * kt, int64_t ldk, int64_t ldb,
                        int64_t d, int64_t n, float * s, int64_t lds, bool accumulate, float * row_max);
    // o[r * ldo + i] += sum_j p[r * ldp + j] * v[j * ldv + i]   for i < dv (dv a multiple of width / 2)
    void (*attn_values)(int rows, const float * p, int64_t ldp, int64_t n, const float * v, int64_t ldv, int64_t dv,
                        float * o, int64_t ldo);

    float (*max_f32)(const float * x, int64_t n);
    // x[i] = exp(x[i] - m); returns the sum. exp of -inf is 0.
    float (*exp_sub_sum)(float * x, int64_t n, float m);
    // x[i] = 2^(x[i] - m) for x[i] <= m; returns the sum. 2^-inf is 0.
    float (*exp2_sub_sum)(float * x, int64_t n, float m);
    void (*scale_f32)(float * x, int64_t n, float s);
    // Activations y = f(x) through the vector exp (relative error below 1e-6).
    void (*sigmoid_f32)(const float * x, float * y, int64_t n);
    void (*silu_f32)(const float * x, float * y, int64_t n);
    void (*gelu_f32)(const float * x, float * y, int64_t n); // tanh form
    void (*gelu_erf_f32)(const float * x, float * y, int64_t n);
    void (*tanh_f32)(const float * x, float * y, int64_t n);
    // Natural log (relative error below 3e-7, denormals included): -inf at +-0, NaN below 0 and for NaN.
    void (*log_f32)(const float * x, float * y, int64_t n);
    // y = log(1 + exp(x - offset)) - slope * x - bias, through the vector exp and log; NaN stays NaN.
    void (*swoosh_f32)(const float * x, float * y, int64_t n, float offset, float bias, float slope);
    // y = act(x) * g of a gated unit (act as the one-input kernels compute it): the bits of the two apart.
    void (*glu_f32)(enum ggml_glu_op op, const float * x, const float * g, float * y, int64_t n);

    // Row statistics and the row-wise ops (contiguous rows of n).
    float (*sum_f32)(const float * x, int64_t n);
    float (*sum_sq_dev_f32)(const float * x, int64_t n, float mean); // sum of (x - mean)^2
    // y = (x - mean) * inv, times g and plus b where not NULL.
    void (*norm_apply_f32)(const float * x, float * y, int64_t n, float mean, float inv, const float * g,
                           const float * b);
    void (*add_f32)(const float * x, const float * y, float * z, int64_t n);
    void (*mul_f32)(const float * x, const float * y, float * z, int64_t n);

    // dst[c * ldd + r] = src[r * lds + c] for r < rows, c < cols: 32- or 16-bit elements moved whole, bits kept.
    void (*transpose_32)(const uint32_t * src, int64_t lds, int64_t rows, int64_t cols, uint32_t * dst, int64_t ldd);
    void (*transpose_16)(const uint16_t * src, int64_t lds, int64_t rows, int64_t cols, uint16_t * dst, int64_t ldd);
    // The same with f16 <-> f32 conversion, to nearest even as fp32_to_fp16 rounds.
    void (*transpose_f16_f32)(const ggml_fp16_t * src, int64_t lds, int64_t rows, int64_t cols, float * dst,
                              int64_t ldd);
    void (*transpose_f32_f16)(const float * src, int64_t lds, int64_t rows, int64_t cols, ggml_fp16_t * dst,
                              int64_t ldd);

    // Decoding attention: one query row against n key or value rows read in place (f32, f16 or q8_0), row j at
    // (const char *)rows + j * stride. s[j] = sum_e k_j[e] * q[e] for e < d (a row's sum the same wherever it
    // falls among the rows); o[i] += sum_j p[j] * v_j[i] for i < dv, j in order. Both bring `along`'s rows into
    // L2 beside their own: the key scores the values, the value sums the next row's keys. `rows.n` query rows
    // (QueryRows) share each key and value row as it is loaded, each with the bits it has alone.
    void (*key_scores_f32)(const float * k, size_t stride, int64_t n, const float * q, int64_t d, float * s,
                           RowsAlong along, QueryRows rows);
    void (*key_scores_f16)(const ggml_fp16_t * k, size_t stride, int64_t n, const float * q, int64_t d, float * s,
                           RowsAlong along, QueryRows rows);
    void (*value_sum_f32)(const float * p, int64_t n, const float * v, size_t stride, int64_t dv, float * o,
                          RowsAlong along, QueryRows rows);
    void (*value_sum_f16)(const float * p, int64_t n, const ggml_fp16_t * v, size_t stride, int64_t dv, float * o,
                          RowsAlong along, QueryRows rows);
    // The same over q8_0 rows (d and dv whole blocks); the AVX2 set (and the AVX-512 one with VNNI, with its bits)
    // takes the query to 16-bit integers per block for the key scores, within 2^-16 of each block's largest magnitude.
    void (*key_scores_q8_0)(const void * k, size_t stride, int64_t n, const float * q, int64_t d, float * s,
                            RowsAlong along, QueryRows rows);
    void (*value_sum_q8_0)(const float * p, int64_t n, const void * v, size_t stride, int64_t dv, float * o,
                           RowsAlong along, QueryRows rows);

    // Attention with a block of query rows in the vector lanes: cols queries (a multiple of the vector's
    // floats), transposed, qt[e * ldq + c]; f32 key and value rows stride bytes apart.
    // s[j * lds + c] = sum_e k_j[e] * qt[e * ldq + c] for j < n, e < d; col_max[c] = max(col_max[c], s[j][c])
    // (NaN never taken).
    void (*lanes_scores)(const float * qt, int64_t ldq, int64_t cols, const float * k, size_t stride, int64_t n,
                         int64_t d, float * s, int64_t lds, float * col_max);
    // ot[i * ldo + c] += sum_j v_j[i] * p[j * ldp + c] for i < dv, j < n in order.
    void (*lanes_values)(const float * p, int64_t ldp, int64_t cols, int64_t n, const float * v, size_t stride,
                         int64_t dv, float * ot, int64_t ldo);
    // One online-softmax step in base-2 units over those scores, top[c] their maximum: m[c] rises to the
    // integer at or above it, l[c] and ot[i * ldo + c] (i < dv) scale by 2^(old m - new m), then
    // s = 2^(s - m) and l[c] += their sum over j < n.
    void (*lanes_softmax)(float * s, int64_t lds, int64_t n, int64_t cols, const float * top, float * m, float * l,
                          float * ot, int64_t ldo, int64_t dv);
};

const KernelTable & kernels();

// Tables of each build; the ISA-specific ones may only be called after the CPU check. kernels_avx2 takes the
// AVX-VNNI forms where the CPU has avx_vnni, kernels_avx512 those and the AVX-512 VNNI ones where it has
// avx512_vnni as well; the _no_vnni tables never do: the tables a CPU without them runs.
const KernelTable & kernels_generic();
const KernelTable & kernels_avx2_no_vnni();
const KernelTable & kernels_avx2();
const KernelTable & kernels_avx512_no_vnni();
const KernelTable & kernels_avx512();

// AVX-VNNI forms of the AVX2 integer dot products, each result with the AVX2 form's bits: only where the CPU
// has avx_vnni.
void rows_q8_0_q8_0_avx_vnni(int64_t n, const void * x, size_t stride, int64_t rows, const void * y,
                             size_t y_stride, int cols, float * out, size_t out_stride);
float dot_q3_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y);
float dot_q4_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y);
float dot_q5_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y);
float dot_q6_K_q8_K_avx_vnni(int64_t n, const void * x, const void * y);

// AVX-512 VNNI forms of the quantised dot products: only where the CPU has avx512_vnni.
float dot_q3_K_q8_K_vnni(int64_t n, const void * x, const void * y);
float dot_q4_K_q8_K_vnni(int64_t n, const void * x, const void * y);
float dot_q5_K_q8_K_vnni(int64_t n, const void * x, const void * y);
float dot_q6_K_q8_K_vnni(int64_t n, const void * x, const void * y);
// The q3_K dot with GFNI as well: only where the CPU has avx512_vnni and gfni.
float dot_q3_K_q8_K_gfni(int64_t n, const void * x, const void * y);

// The AVX2 table's q8_0 key scores take the query to 16-bit integers (block b's 32 at q16 + 32 b, 32-byte
// aligned) and scales d[b] this way; the AVX-512 VNNI key scores take it as they do.
void query_blocks16_avx2(const float * q, int64_t nb, int16_t * q16, float * d);

// Portable quantised dot products and activation quantisers, shared by every table.
void quantize_q8_0_ref(const float * x, void * y, int64_t k);
void quantize_q8_K_ref(const float * x, void * y, int64_t k);
void rows_q4_0_q8_0_ref(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out);
void rows_q8_0_q8_0_ref(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, size_t y_stride,
                        int cols, float * out, size_t out_stride);
float dot_q3_K_q8_K_ref(int64_t n, const void * x, const void * y);
float dot_q4_K_q8_K_ref(int64_t n, const void * x, const void * y);
float dot_q5_K_q8_K_ref(int64_t n, const void * x, const void * y);
float dot_q6_K_q8_K_ref(int64_t n, const void * x, const void * y);

} // namespace ggml_cpu
