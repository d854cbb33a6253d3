// Every kernel of each wider table this CPU runs against the generic table's, on the same inputs: lengths
// 1 .. 2 * 16 + 3 (every tail of the 4-, 8- and 16-lane loops) and around the steps of four 16-lane vectors,
// odd row counts, strides that put no row on a vector boundary, every quantised block type the tables take at
// random bytes and at the extremes of their fields, and special values (NaN, infinities, denormals, huge
// magnitudes) where a kernel defines them.
// Kernels that move or convert bits must give the same bits; the others agree within their error bounds.
#include "ggml-ext.h"

#include "cpu/simd/kernels.h"
#include "types/quants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using ggml_cpu::KernelTable;

constexpr int64_t MAX_LANES = 16;

// Every length up to two of the widest vectors and three more, then around the steps of four of them.
const std::vector<int64_t> & lengths() {
    static const std::vector<int64_t> all = [] {
        std::vector<int64_t> v;
        for (int64_t n = 1; n <= 2 * MAX_LANES + 3; ++n) {
            v.push_back(n);
        }
        v.insert(v.end(), {47, 63, 64, 65, 79, 128, 131, 259});
        return v;
    }();
    return all;
}

// What a kernel gave, and per value the magnitude its tolerance scales with (empty: the value itself).
struct Result {
    std::vector<float> v;
    std::vector<double> mag;
};

enum class Values {
    Plain,     // uniform in [-scale, scale]
    NonFinite, // and about one in five NaN, an infinity, a denormal or zero
    Sparse,    // and about one in sixty of those
    Edges,     // and about one in four from the edges of float, huge magnitudes included
};

std::vector<float> floats(std::mt19937 & rng, int64_t n, float scale = 1.0f, Values kind = Values::Plain) {
    static const float NON_FINITE[] = {NAN, INFINITY, -INFINITY, 1e-40f, -3e-39f, 0.0f, -0.0f};
    static const float EDGES[] = {NAN,  INFINITY, -INFINITY, 1e-40f,  -3e-39f, 0.0f,  -0.0f,    FLT_MIN, 1e30f,
                                  -1e30f, 88.5f,  -88.5f,   104.0f, -104.0f, 1e20f, FLT_MAX, -FLT_MAX, 65520.0f,
                                  65519.0f, 3e-6f, -6e-8f, 2.98023224e-8f};
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v((size_t)n);
    for (float & x : v) {
        x = dist(rng);
        if ((kind == Values::NonFinite && rng() % 5 == 0) || (kind == Values::Sparse && rng() % 60 == 0)) {
            x = NON_FINITE[rng() % std::size(NON_FINITE)];
        } else if (kind == Values::Edges && rng() % 4 == 0) {
            x = EDGES[rng() % std::size(EDGES)];
        }
    }
    return v;
}

std::vector<ggml_fp16_t> halves(const std::vector<float> & v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
    return h;
}

float half(ggml_fp16_t h) {
    return ggml_fp16_to_fp32(h);
}

// |x| * |y| summed: what a dot's rounding scales with.
double magnitude(const float * x, const float * y, int64_t n) {
    double m = 0;
    for (int64_t i = 0; i < n; ++i) {
        m += std::fabs((double)x[i] * y[i]);
    }
    return m;
}

// Blocks of a quantised type as raw random bytes (one block in three with every byte 0x00 or 0xFF: the
// extremes of every field), their f16 scales at fields[] set finite: random magnitudes of either sign.
template <typename Block>
std::vector<Block> raw_blocks(std::mt19937 & rng, int64_t count, std::initializer_list<size_t> fields) {
    std::vector<Block> b((size_t)count);
    std::uniform_real_distribution<float> scale(1e-3f, 1e-1f);
    for (Block & blk : b) {
        auto * bytes = (uint8_t *)&blk;
        const int pattern = (int)(rng() % 6);
        for (size_t i = 0; i < sizeof(Block); ++i) {
            bytes[i] = pattern == 0 ? 0x00 : pattern == 1 ? 0xFF : (uint8_t)rng();
        }
        for (const size_t at : fields) {
            const ggml_fp16_t d = ggml_fp32_to_fp16(scale(rng) * (rng() % 2 ? 1.0f : -1.0f));
            std::memcpy(bytes + at, &d, sizeof d);
        }
    }
    return b;
}

// Q8_K activation blocks: random levels, or all at one extreme, or alternating -128 and 127.
std::vector<block_q8_K> q8_K_blocks(std::mt19937 & rng, int64_t count) {
    std::vector<block_q8_K> y((size_t)count);
    std::uniform_real_distribution<float> scale(1e-3f, 1e-1f);
    for (block_q8_K & b : y) {
        const int pattern = (int)(rng() % 4);
        for (int i = 0; i < QK_K; ++i) {
            b.qs[i] = pattern == 0 ? (int8_t)-128 : pattern == 1 ? (int8_t)127 : pattern == 2 ? (int8_t)(i % 2 ? 127 : -128)
                                                                                   : (int8_t)rng();
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int sum = 0;
            for (int i = 16 * j; i < 16 * j + 16; ++i) {
                sum += b.qs[i];
            }
            b.bsums[j] = (int16_t)sum;
        }
        b.d = scale(rng);
    }
    return y;
}

template <typename Block> std::vector<float> dequantised(enum ggml_type type, const std::vector<Block> & b) {
    std::vector<float> v(b.size() * (size_t)ggml_blck_size(type));
    ggml_get_type_traits(type)->to_float(b.data(), v.data(), (int64_t)v.size());
    return v;
}

// Q8_0 activation rows: quantised from random values with the generic quantiser, as every table's dots take
// any set's quantiser output.
std::vector<block_q8_0> q8_0_rows(std::mt19937 & rng, int64_t values) {
    std::vector<block_q8_0> y((size_t)(values / QK8_0));
    const std::vector<float> f = floats(rng, values);
    ggml_cpu::quantize_q8_0_ref(f.data(), y.data(), values);
    return y;
}

// Weight rows (blocks of one type, row r at r * stride bytes, stride one block more than a row) against Q8_0
// activation rows: out[c][r] for the rows and cols activation rows (a spare slot after each), with each
// product's magnitude.
template <typename Block>
Result quant_rows(std::mt19937 & rng, enum ggml_type type, int64_t blocks, int64_t rows, int cols,
                  const std::function<void(int64_t n, const void * x, size_t stride, int64_t rows, const void * y,
                                           size_t y_stride, int cols, float * out, size_t out_stride)> & run) {
    const int64_t n = blocks * QK8_0, stride_blocks = blocks + 1;
    const std::vector<Block> x = raw_blocks<Block>(rng, rows * stride_blocks, {offsetof(Block, d)});
    const std::vector<block_q8_0> y = q8_0_rows(rng, cols * n);
    const std::vector<float> xv = dequantised(type, x), yv = dequantised(GGML_TYPE_Q8_0, y);
    Result r;
    r.v.assign((size_t)(cols * (rows + 1)), 0.0f);
    run(n, x.data(), stride_blocks * sizeof(Block), rows, y.data(), blocks * sizeof(block_q8_0), cols, r.v.data(),
        (rows + 1) * sizeof(float));
    for (int c = 0; c < cols; ++c) {
        for (int64_t j = 0; j <= rows; ++j) {
            r.mag.push_back(j == rows ? 0.0 : magnitude(&xv[(size_t)(j * stride_blocks * QK8_0)], &yv[(size_t)(c * n)], n));
        }
    }
    return r;
}

// A K-quant row of `blocks` super-blocks against a Q8_K row; the bound of its sums (every product at its
// largest: levels below 64, scales below 128, activations 128 in magnitude) scales the tolerance.
template <typename Block>
Result k_quant_dot(std::mt19937 & rng, int64_t blocks, std::initializer_list<size_t> fields,
                   float (*dot)(int64_t, const void *, const void *)) {
    const std::vector<Block> x = raw_blocks<Block>(rng, blocks, fields);
    const std::vector<block_q8_K> y = q8_K_blocks(rng, blocks);
    double bound = 0;
    for (int64_t b = 0; b < blocks; ++b) {
        double d = 0;
        for (const size_t at : fields) {
            ggml_fp16_t h;
            std::memcpy(&h, (const uint8_t *)&x[(size_t)b] + at, sizeof h);
            d += std::fabs(half(h));
        }
        bound += d * y[(size_t)b].d * QK_K * 64.0 * 128 * 128;
    }
    return {{dot(blocks * QK_K, x.data(), y.data())}, {bound}};
}

// Values of a quantised activation row, and each block's bsums less the sum of its levels (which must be 0);
// values agree within one level (rounding of ties): the block's largest magnitude over 127.
Result quantised_activations(std::mt19937 & rng, int64_t blocks, bool k_quant, const KernelTable & k) {
    const int64_t per = k_quant ? QK_K : QK8_0, n = blocks * per;
    std::vector<float> x = floats(rng, n, 3.0f, Values::NonFinite);
    for (int64_t b = 0; b < blocks; b += 3) { // every third block finite, so most carry levels
        for (int64_t i = b * per; i < (b + 1) * per; ++i) {
            x[(size_t)i] = std::isfinite(x[(size_t)i]) ? x[(size_t)i] : 0.5f;
        }
    }
    Result r;
    if (k_quant) {
        std::vector<block_q8_K> y((size_t)blocks);
        k.quantize_q8_K(x.data(), y.data(), n);
        r.v = dequantised(GGML_TYPE_Q8_K, y);
        for (const block_q8_K & b : y) {
            for (int j = 0; j < QK_K / 16; ++j) {
                int sum = 0;
                for (int i = 16 * j; i < 16 * j + 16; ++i) {
                    sum += b.qs[i];
                }
                r.v.push_back((float)(b.bsums[j] - sum));
            }
        }
    } else {
        std::vector<block_q8_0> y((size_t)blocks);
        k.quantize_q8_0(x.data(), y.data(), n);
        r.v = dequantised(GGML_TYPE_Q8_0, y);
    }
    for (int64_t b = 0; b < blocks; ++b) {
        float amax = 0;
        for (int64_t i = b * per; i < (b + 1) * per; ++i) {
            amax = std::fmax(amax, std::fabs(x[(size_t)i]));
        }
        for (int64_t i = 0; i < per; ++i) {
            r.mag.push_back((1 + 0x1p-10) * amax / 127); // the f16 scale rounds up to 2^-11
        }
    }
    r.mag.resize(r.v.size(), 0.0); // the bsums checks: exact
    return r;
}

// An element-wise kernel over n values (edges included) into a row padded on both sides, so a store past
// either end shows.
Result map(std::mt19937 & rng, int64_t n, const std::function<void(const float *, float *, int64_t)> & f,
           float scale = 8.0f) {
    const std::vector<float> x = floats(rng, n, scale, Values::Edges);
    std::vector<float> y((size_t)n + 2 * MAX_LANES, 12345.0f);
    f(x.data(), y.data() + MAX_LANES, n);
    return {y, {}};
}

// A kernel over a row in place: the row (padded as map's) and its return value after it.
Result in_place(std::mt19937 & rng, int64_t n, Values kind, float scale,
                const std::function<float(float *, int64_t)> & f) {
    const std::vector<float> x = floats(rng, n, scale, kind);
    std::vector<float> y((size_t)n + 2 * MAX_LANES, 12345.0f);
    std::copy(x.begin(), x.end(), y.begin() + MAX_LANES);
    const float ret = f(y.data() + MAX_LANES, n);
    y.push_back(ret);
    return {y, {}};
}

// f16 bits as floats, so the comparison of bits sees them whole.
std::vector<float> as_floats(const std::vector<uint16_t> & h) {
    return std::vector<float>(h.begin(), h.end());
}

enum class Check { Bits, Near };

struct KernelCase {
    const char * name;
    Check check;
    double rtol, atol;
    std::function<Result(const KernelTable &, int64_t n, std::mt19937 &)> run;
};

// A transpose of rows x n elements (both strided past the block sizes), its destination padded.
template <typename S, typename D>
Result transposed(const std::vector<S> & src, int64_t rows, int64_t n, int64_t lds,
                  void (*KernelTable::*kernel)(const S *, int64_t, int64_t, int64_t, D *, int64_t),
                  const KernelTable & k) {
    const int64_t ldd = rows + 5;
    std::vector<D> dst((size_t)(n * ldd), D(0x5a5a));
    (k.*kernel)(src.data(), lds, rows, n, dst.data(), ldd);
    Result r;
    for (const D d : dst) {
        uint32_t bits = 0;
        std::memcpy(&bits, &d, sizeof d);
        r.v.push_back(sizeof d == 4 ? std::bit_cast<float>(bits) : (float)bits);
    }
    return r;
}

const std::vector<KernelCase> & kernel_cases() {
    static const std::vector<KernelCase> cases = {
        {"gemm_tile", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             // Depth n; every row count up to the tile's, column counts up to the widest panel's (a narrower
             // table's tiles side by side), stored and added.
             constexpr int64_t COLS = 2 * MAX_LANES, ldc = COLS + 3;
             const int64_t width = k.width;
             const std::vector<float> a = floats(rng, n * COLS), b = floats(rng, n * ggml_cpu::GEMM_ROWS);
             const std::vector<float> c0 = floats(rng, ggml_cpu::GEMM_ROWS * ldc);
             // Panels of the table's width: column c0 + i of depth step t at panel c0 / width, t * width + i.
             std::vector<float> ap((size_t)(n * COLS), 0.0f);
             for (int64_t t = 0; t < n; ++t) {
                 for (int64_t c = 0; c < COLS; ++c) {
                     ap[(size_t)(c / width * n * width + t * width + c % width)] = a[(size_t)(t * COLS + c)];
                 }
             }
             Result r;
             for (int rows = 1; rows <= ggml_cpu::GEMM_ROWS; rows += 1) {
                 for (const int cols : {1, 3, 7, 8, 9, 16, 17, 31, 32}) {
                     for (const bool acc : {false, true}) {
                         std::vector<float> c = c0;
                         for (int64_t c1 = 0; c1 < cols; c1 += width) {
                             k.gemm_tile(ap.data() + c1 * n, b.data(), n, c.data() + c1, ldc, rows,
                                         (int)std::min<int64_t>(width, cols - c1), acc);
                         }
                         for (size_t i = 0; i < c.size(); ++i) {
                             const int64_t row = (int64_t)i / ldc, col = (int64_t)i % ldc;
                             double m = acc || row >= rows || col >= cols ? std::fabs(c0[i]) : 0.0;
                             for (int64_t t = 0; row < rows && col < cols && t < n; ++t) {
                                 m += std::fabs((double)a[(size_t)(t * COLS + col)] *
                                                b[(size_t)(t * ggml_cpu::GEMM_ROWS + row)]);
                             }
                             r.v.push_back(c[i]);
                             r.mag.push_back(m);
                         }
                     }
                 }
             }
             return r;
         }},
        {"interleave_rows", Check::Bits, 0, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             Result r;
             for (const int rows : {1, 3, 6, 8, 16, 32}) {
                 const std::vector<float> src = floats(rng, rows * (n + 3), 1.0f, Values::Edges);
                 std::vector<const float *> p;
                 for (int i = 0; i < rows; ++i) {
                     p.push_back(src.data() + i * (n + 3) + 1);
                 }
                 std::vector<float> out((size_t)(rows * n));
                 k.interleave_rows(p.data(), rows, n, out.data());
                 r.v.insert(r.v.end(), out.begin(), out.end());
             }
             return r;
         }},
        {"dot_f32", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             const std::vector<float> x = floats(rng, n + 1, 1.0f, Values::NonFinite), y = floats(rng, n + 1);
             return Result{{k.dot_f32(x.data() + 1, y.data() + 1, n)}, {magnitude(x.data() + 1, y.data() + 1, n)}};
         }},
        {"rows_f32, rows_f16_f32", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             Result r;
             for (const int64_t rows : {1, 3, 5, 9}) {
                 const int64_t stride = n + 3;
                 const std::vector<float> x = floats(rng, rows * stride, 1.0f, Values::NonFinite), y = floats(rng, n);
                 const std::vector<ggml_fp16_t> xh = halves(x);
                 std::vector<float> out((size_t)rows), outh((size_t)rows);
                 k.rows_f32(n, x.data(), stride * sizeof(float), rows, y.data(), out.data());
                 k.rows_f16_f32(n, xh.data(), stride * sizeof(ggml_fp16_t), rows, y.data(), outh.data());
                 for (int64_t j = 0; j < rows; ++j) {
                     std::vector<float> xr((size_t)n);
                     for (int64_t i = 0; i < n; ++i) {
                         xr[(size_t)i] = half(xh[(size_t)(j * stride + i)]);
                     }
                     r.v.push_back(out[(size_t)j]);
                     r.mag.push_back(magnitude(&x[(size_t)(j * stride)], y.data(), n));
                     r.v.push_back(outh[(size_t)j]);
                     r.mag.push_back(magnitude(xr.data(), y.data(), n));
                 }
             }
             return r;
         }},
        {"rows_f16_f32_cols", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             Result r;
             for (const int64_t rows : {1, 2, 5}) {
                 for (const int cols : {2, 5, 7, 13, ggml_cpu::MAX_F16_DOT_COLS}) {
                     const int64_t stride = n + 3, y_stride = n + 1, out_stride = rows + 2;
                     const std::vector<ggml_fp16_t> x = halves(floats(rng, rows * stride));
                     const std::vector<float> y = floats(rng, cols * y_stride);
                     std::vector<float> out((size_t)(cols * out_stride), 0.0f);
                     k.rows_f16_f32_cols(n, x.data(), stride * sizeof(ggml_fp16_t), rows, y.data(),
                                         y_stride * sizeof(float), cols, out.data(), out_stride * sizeof(float));
                     for (int c = 0; c < cols; ++c) {
                         for (int64_t j = 0; j < out_stride; ++j) {
                             double m = 0;
                             for (int64_t i = 0; j < rows && i < n; ++i) {
                                 m += std::fabs(half(x[(size_t)(j * stride + i)]) * y[(size_t)(c * y_stride + i)]);
                             }
                             r.v.push_back(out[(size_t)(c * out_stride + j)]);
                             r.mag.push_back(m);
                         }
                     }
                 }
             }
             return r;
         }},
        {"fp16_to_fp32", Check::Bits, 0, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             std::vector<ggml_fp16_t> x((size_t)n); // every bit pattern: NaNs, infinities and denormals among them
             for (ggml_fp16_t & h : x) {
                 h = (ggml_fp16_t)rng();
             }
             std::vector<float> y((size_t)n + 2 * MAX_LANES, 12345.0f);
             k.fp16_to_fp32(x.data(), y.data() + MAX_LANES, n);
             return Result{y, {}};
         }},
        {"fp32_to_fp16", Check::Bits, 0, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             const std::vector<float> x = floats(rng, n, 70000.0f, Values::Edges);
             std::vector<uint16_t> y((size_t)n + 2 * MAX_LANES, 0x5a5a);
             k.fp32_to_fp16(x.data(), (ggml_fp16_t *)y.data() + MAX_LANES, n);
             return Result{as_floats(y), {}};
         }},
        {"rows_q4_0_q8_0", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             Result r;
             for (const int64_t rows : {1, 3, 5, 9}) {
                 const Result one = quant_rows<block_q4_0>(
                     rng, GGML_TYPE_Q4_0, n, rows, 1,
                     [&](int64_t m, const void * x, size_t stride, int64_t rs, const void * y, size_t, int, float * out,
                         size_t) { k.rows_q4_0_q8_0(m, x, stride, rs, y, out); });
                 r.v.insert(r.v.end(), one.v.begin(), one.v.end());
                 r.mag.insert(r.mag.end(), one.mag.begin(), one.mag.end());
             }
             return r;
         }},
        {"rows_q8_0_q8_0", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             Result r;
             for (const int64_t rows : {1, 3, 5, 9}) {
                 for (const int cols : {1, 2, 3, 5, ggml_cpu::MAX_DOT_COLS}) {
                     const Result one = quant_rows<block_q8_0>(rng, GGML_TYPE_Q8_0, n, rows, cols, k.rows_q8_0_q8_0);
                     r.v.insert(r.v.end(), one.v.begin(), one.v.end());
                     r.mag.insert(r.mag.end(), one.mag.begin(), one.mag.end());
                 }
             }
             return r;
         }},
        {"dot_q3_K_q8_K", Check::Near, 1e-6, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return k_quant_dot<block_q3_K>(rng, n, {offsetof(block_q3_K, d)}, k.dot_q3_K_q8_K);
         }},
        {"dot_q4_K_q8_K", Check::Near, 1e-6, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return k_quant_dot<block_q4_K>(rng, n, {0, 2}, k.dot_q4_K_q8_K);
         }},
        {"dot_q5_K_q8_K", Check::Near, 1e-6, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return k_quant_dot<block_q5_K>(rng, n, {0, 2}, k.dot_q5_K_q8_K);
         }},
        {"dot_q6_K_q8_K", Check::Near, 1e-6, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return k_quant_dot<block_q6_K>(rng, n, {offsetof(block_q6_K, d)}, k.dot_q6_K_q8_K);
         }},
        {"quantize_q8_0", Check::Near, 1, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return quantised_activations(rng, n, false, k); }},
        {"quantize_q8_K", Check::Near, 1, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return quantised_activations(rng, n, true, k); }},
        {"attn_scores", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             // Depth n; 32 and 64 keys (whole blocks of every table's width), transposed with padded rows or in
             // panels of the table's width; one key matrix shared by the query rows or one each; stored and
             // added, with and without row maxima.
             Result r;
             const int64_t width = k.width;
             for (const int rows : {1, 3, 6}) {
                 for (const int64_t keys : {32, 64}) {
                     for (const bool shared : {true, false}) {
                         const int64_t ldk = keys + 5, lds = keys + 3;
                         std::vector<std::vector<float>> kt, q, panels;
                         for (int i = 0; i < rows; ++i) {
                             q.push_back(floats(rng, n, 1.0f, Values::Sparse));
                             kt.push_back(floats(rng, n * ldk, 1.0f, Values::Sparse));
                             panels.emplace_back((size_t)(keys * n));
                             for (int64_t e = 0; e < n; ++e) {
                                 for (int64_t j = 0; j < keys; ++j) {
                                     panels.back()[(size_t)(j / width * n * width + e * width + j % width)] =
                                         kt.back()[(size_t)(e * ldk + j)];
                                 }
                             }
                         }
                         std::vector<const float *> qp, ktp, panelp;
                         for (int i = 0; i < rows; ++i) {
                             const size_t from = shared ? 0 : (size_t)i;
                             qp.push_back(q[(size_t)i].data());
                             ktp.push_back(kt[from].data());
                             panelp.push_back(panels[from].data());
                         }
                         const std::vector<float> s0 = floats(rng, rows * lds);
                         for (const bool in_panels : {false, true}) {
                             for (const bool acc : {false, true}) {
                                 std::vector<float> s = s0, mx(rows, -INFINITY);
                                 k.attn_scores(rows, qp.data(), in_panels ? panelp.data() : ktp.data(),
                                               in_panels ? width : ldk, in_panels ? n * width : width, n, keys,
                                               s.data(), lds, acc, acc ? mx.data() : nullptr);
                                 for (int i = 0; i < rows; ++i) {
                                     for (int64_t j = 0; j < lds; ++j) {
                                         double m = acc || j >= keys ? std::fabs(s0[(size_t)(i * lds + j)]) : 0.0;
                                         for (int64_t e = 0; j < keys && e < n; ++e) {
                                             m += std::fabs(q[(size_t)i][(size_t)e] * ktp[(size_t)i][e * ldk + j]);
                                         }
                                         r.v.push_back(s[(size_t)(i * lds + j)]);
                                         r.mag.push_back(m);
                                     }
                                 }
                                 if (acc) { // the maxima: one of the row's scores, so within their tolerance
                                     for (int i = 0; i < rows; ++i) {
                                         r.v.push_back(mx[(size_t)i]);
                                         r.mag.push_back(64.0 * (double)n);
                                     }
                                 }
                             }
                         }
                     }
                 }
             }
             return r;
         }},
        {"attn_values", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             // n value rows; widths of whole and half panels of every table.
             Result r;
             for (const int rows : {1, 3, 6}) {
                 for (const int64_t dv : {16, 32, 48}) {
                     const int64_t ldp = n + 1, ldv = dv + 3, ldo = dv + 5;
                     const std::vector<float> p = floats(rng, rows * ldp), v = floats(rng, n * ldv);
                     std::vector<float> o = floats(rng, rows * ldo);
                     const std::vector<float> o0 = o;
                     k.attn_values(rows, p.data(), ldp, n, v.data(), ldv, dv, o.data(), ldo);
                     for (int i = 0; i < rows; ++i) {
                         for (int64_t c = 0; c < ldo; ++c) {
                             double m = std::fabs(o0[(size_t)(i * ldo + c)]);
                             for (int64_t j = 0; c < dv && j < n; ++j) {
                                 m += std::fabs(p[(size_t)(i * ldp + j)] * v[(size_t)(j * ldv + c)]);
                             }
                             r.v.push_back(o[(size_t)(i * ldo + c)]);
                             r.mag.push_back(m);
                         }
                     }
                 }
             }
             return r;
         }},
        {"max_f32", Check::Bits, 0, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             const std::vector<float> x = floats(rng, n, 100.0f, Values::Edges);
             return Result{{k.max_f32(x.data(), n)}, {}};
         }},
        {"exp_sub_sum", Check::Near, 1e-6, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return in_place(rng, n, Values::NonFinite, 30.0f, [&](float * x, int64_t m) { return k.exp_sub_sum(x, m, 30.0f); });
         }},
        {"exp2_sub_sum", Check::Near, 1e-5, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return in_place(rng, n, Values::NonFinite, 30.0f, [&](float * x, int64_t m) { return k.exp2_sub_sum(x, m, 30.0f); });
         }},
        {"scale_f32", Check::Near, 1e-7, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return in_place(rng, n, Values::Edges, 8.0f, [&](float * x, int64_t m) {
                 k.scale_f32(x, m, -0.37f);
                 return 0.0f;
             });
         }},
        {"sigmoid_f32", Check::Near, 4e-6, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return map(rng, n, k.sigmoid_f32); }},
        {"silu_f32", Check::Near, 4e-6, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return map(rng, n, k.silu_f32); }},
        {"gelu_f32", Check::Near, 4e-6, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return map(rng, n, k.gelu_f32); }},
        {"gelu_erf_f32", Check::Near, 4e-6, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return map(rng, n, k.gelu_erf_f32); }},
        {"tanh_f32", Check::Near, 4e-6, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return map(rng, n, k.tanh_f32); }},
        {"log_f32", Check::Near, 1e-6, 1e-37,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) { return map(rng, n, k.log_f32); }},
        {"swoosh_f32", Check::Near, 4e-6, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             return map(
                 rng, n, [&](const float * x, float * y, int64_t m) { k.swoosh_f32(x, y, m, 1.0f, 0.3132617f, 0.08f); },
                 30.0f);
         }},
        {"sum_f32, sum_sq_dev_f32", Check::Near, 2e-6, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             const std::vector<float> x = floats(rng, n, 4.0f, Values::NonFinite);
             double m = 0, m2 = 0;
             for (const float v : x) {
                 m += std::fabs(v);
                 m2 += (v - 0.25) * (v - 0.25);
             }
             return Result{{k.sum_f32(x.data(), n), k.sum_sq_dev_f32(x.data(), n, 0.25f)}, {m, m2}};
         }},
        {"norm_apply_f32", Check::Near, 1e-6, 1e-30,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             const std::vector<float> x = floats(rng, n, 4.0f, Values::Edges), g = floats(rng, n), b = floats(rng, n);
             Result r;
             for (int with = 0; with < 3; ++with) {
                 std::vector<float> y((size_t)n + 2 * MAX_LANES, 12345.0f);
                 k.norm_apply_f32(x.data(), y.data() + MAX_LANES, n, 0.25f, 1.5f, with > 0 ? g.data() : nullptr,
                                  with > 1 ? b.data() : nullptr);
                 for (size_t i = 0; i < y.size(); ++i) {
                     const size_t at = i - MAX_LANES;
                     r.v.push_back(y[i]);
                     r.mag.push_back(at < (size_t)n ? std::fabs((x[at] - 0.25) * 1.5 * (with > 0 ? g[at] : 1)) +
                                                          (with > 1 ? std::fabs(b[at]) : 0)
                                                    : 0.0);
                 }
             }
             return r;
         }},
        {"add_f32, mul_f32", Check::Bits, 0, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             const std::vector<float> x = floats(rng, n, 4.0f, Values::Edges), y = floats(rng, n, 4.0f, Values::Edges);
             std::vector<float> z((size_t)(2 * n) + 2 * MAX_LANES, 12345.0f);
             k.add_f32(x.data(), y.data(), z.data() + MAX_LANES, n);
             k.mul_f32(x.data(), y.data(), z.data() + MAX_LANES + n, n);
             return Result{z, {}};
         }},
        {"transpose_32, transpose_16, transpose_f16_f32, transpose_f32_f16", Check::Bits, 0, 0,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             // n columns of 1 .. 35 rows (whole blocks of 8 and 16 and the edges of both), every bit pattern.
             Result r;
             for (const int64_t rows : {1, 7, 8, 16, 17, 33, 35}) {
                 const int64_t lds = n + 3;
                 std::vector<uint32_t> w((size_t)(rows * lds));
                 std::vector<uint16_t> h((size_t)(rows * lds));
                 for (size_t i = 0; i < w.size(); ++i) {
                     w[i] = (uint32_t)rng();
                     h[i] = (uint16_t)rng();
                 }
                 const std::vector<float> f = floats(rng, rows * lds, 70000.0f, Values::Edges);
                 for (const Result & one :
                      {transposed(w, rows, n, lds, &KernelTable::transpose_32, k),
                       transposed(h, rows, n, lds, &KernelTable::transpose_16, k),
                       transposed((const std::vector<ggml_fp16_t> &)h, rows, n, lds, &KernelTable::transpose_f16_f32, k),
                       transposed(f, rows, n, lds, &KernelTable::transpose_f32_f16, k)}) {
                     r.v.insert(r.v.end(), one.v.begin(), one.v.end());
                 }
             }
             return r;
         }},
        {"key_scores_f32, key_scores_f16, key_scores_q8_0", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             // n key rows (strided, so none on a vector boundary) at depths below, at and past a vector, and
             // of whole q8_0 blocks; the value rows along or none.
             Result r;
             const std::vector<float> along = floats(rng, n * 40);
             for (const int64_t d : {1, 7, 16, 35, 64, 96}) {
                 const int64_t stride = d + 3;
                 const std::vector<float> keys = floats(rng, n * stride, 1.0f, Values::Sparse);
                 // NaN but no infinity in the query: the AVX2 set's integer query makes a block with one all NaN.
                 std::vector<float> q = floats(rng, d, 1.0f, Values::Sparse);
                 for (float & x : q) {
                     x = std::isinf(x) ? NAN : x;
                 }
                 const std::vector<ggml_fp16_t> kh = halves(keys);
                 const ggml_cpu::RowsAlong with = {(const char *)along.data(), 40 * sizeof(float), 32 * sizeof(float)};
                 std::vector<float> s((size_t)(3 * n), 12345.0f);
                 k.key_scores_f32(keys.data(), stride * sizeof(float), n, q.data(), d, s.data(), {}, {});
                 k.key_scores_f16(kh.data(), stride * sizeof(ggml_fp16_t), n, q.data(), d, s.data() + n, with, {});
                 std::vector<double> mh;
                 for (int64_t j = 0; j < n; ++j) {
                     double m = 0;
                     mh.push_back(0);
                     for (int64_t e = 0; e < d; ++e) {
                         m += std::fabs(keys[(size_t)(j * stride + e)] * q[(size_t)e]);
                         mh.back() += std::fabs(half(kh[(size_t)(j * stride + e)]) * q[(size_t)e]);
                     }
                     r.mag.push_back(m);
                 }
                 r.mag.insert(r.mag.end(), mh.begin(), mh.end());
                 if (d % QK8_0 == 0) {
                     const int64_t blocks = d / QK8_0 + 1; // a block of padding per row
                     std::vector<block_q8_0> kq((size_t)(n * blocks));
                     for (int64_t j = 0; j < n; ++j) {
                         ggml_cpu::quantize_q8_0_ref(&keys[(size_t)(j * stride)], &kq[(size_t)(j * blocks)], d);
                     }
                     k.key_scores_q8_0(kq.data(), blocks * sizeof(block_q8_0), n, q.data(), d, s.data() + 2 * n, with, {});
                     const std::vector<float> kv = dequantised(GGML_TYPE_Q8_0, kq);
                     for (int64_t j = 0; j < n; ++j) {
                         // The AVX2 set takes the query to 16 bits per block: 2^-16 of its largest magnitude.
                         double m = 0, qmax = 0, kabs = 0;
                         for (int64_t e = 0; e < d; ++e) {
                             m += std::fabs(kv[(size_t)(j * blocks * QK8_0 + e)] * q[(size_t)e]);
                             qmax = std::fmax(qmax, std::fabs(q[(size_t)e]));
                             kabs += std::fabs(kv[(size_t)(j * blocks * QK8_0 + e)]);
                         }
                         r.mag.push_back(m + kabs * qmax * 0x1p-16 / 2e-5);
                     }
                 } else {
                     s.resize((size_t)(2 * n));
                 }
                 r.v.insert(r.v.end(), s.begin(), s.end());
             }
             return r;
         }},
        {"value_sum_f32, value_sum_f16, value_sum_q8_0", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             // n value rows (strided, or overlapping as a convolution's shifted rows) into widths below, at and
             // past a vector and of whole q8_0 blocks, past the eight vectors a pass holds among them; the
             // next rows' keys along or none.
             Result r;
             const std::vector<float> along = floats(rng, n * 40);
             const ggml_cpu::RowsAlong with = {(const char *)along.data(), 40 * sizeof(float), 32 * sizeof(float)};
             for (const int64_t dv : {1, 5, 16, 35, 32, 64, 160}) {
                 for (const int64_t stride : {dv + 3, (int64_t)1}) {
                     const std::vector<float> p = floats(rng, n), v = floats(rng, n * (dv + 3) + dv, 1.0f, Values::Sparse);
                     const std::vector<ggml_fp16_t> vh = halves(v);
                     const std::vector<float> o0 = floats(rng, dv);
                     std::vector<std::vector<float>> vals = {v, std::vector<float>(v.size())};
                     for (size_t i = 0; i < v.size(); ++i) {
                         vals[1][i] = half(vh[i]);
                     }
                     std::vector<float> o = o0, oh = o0;
                     k.value_sum_f32(p.data(), n, v.data(), stride * sizeof(float), dv, o.data(), {}, {});
                     k.value_sum_f16(p.data(), n, vh.data(), stride * sizeof(ggml_fp16_t), dv, oh.data(), with, {});
                     std::vector<std::vector<float>> outs = {o, oh};
                     std::vector<size_t> row_stride = {(size_t)stride, (size_t)stride};
                     if (dv % QK8_0 == 0 && stride > 1) {
                         const int64_t blocks = dv / QK8_0 + 1;
                         std::vector<block_q8_0> vq((size_t)(n * blocks));
                         for (int64_t j = 0; j < n; ++j) {
                             ggml_cpu::quantize_q8_0_ref(&v[(size_t)(j * stride)], &vq[(size_t)(j * blocks)], dv);
                         }
                         std::vector<float> oq = o0;
                         k.value_sum_q8_0(p.data(), n, vq.data(), blocks * sizeof(block_q8_0), dv, oq.data(), with, {});
                         outs.push_back(oq);
                         vals.push_back(dequantised(GGML_TYPE_Q8_0, vq));
                         row_stride.push_back((size_t)(blocks * QK8_0));
                     }
                     for (size_t t = 0; t < outs.size(); ++t) {
                         for (int64_t i = 0; i < dv; ++i) {
                             double m = std::fabs(o0[(size_t)i]);
                             for (int64_t j = 0; j < n; ++j) {
                                 m += std::fabs(p[(size_t)j] * vals[t][(size_t)j * row_stride[t] + (size_t)i]);
                             }
                             r.v.push_back(outs[t][(size_t)i]);
                             r.mag.push_back(m);
                         }
                     }
                 }
             }
             return r;
         }},
        {"lanes_scores, lanes_values, lanes_softmax", Check::Near, 2e-5, 1e-6,
         [](const KernelTable & k, int64_t n, std::mt19937 & rng) {
             // n keys of depth n + 2 against 16, 32 and 48 queries in the lanes (padded rows), a softmax step
             // over their scores from running maxima below, at and above them (one query's minus infinity),
             // then the values into context columns.
             Result r;
             const int64_t d = n + 2;
             for (const int64_t cols : {16, 32, 48}) {
                 const int64_t ldq = cols + 3, lds = cols + 5, ldo = cols + 1, stride = d + 1, dv = (n % 5) + 1;
                 const std::vector<float> qt = floats(rng, d * ldq, 1.0f, Values::Sparse);
                 const std::vector<float> keys = floats(rng, n * stride, 1.0f, Values::Sparse);
                 const std::vector<float> vals = floats(rng, n * stride, 1.0f, Values::Sparse);
                 std::vector<float> s((size_t)(n * lds), 0.0f), top((size_t)cols, -INFINITY);
                 k.lanes_scores(qt.data(), ldq, cols, keys.data(), stride * sizeof(float), n, d, s.data(), lds,
                                top.data());
                 for (int64_t j = 0; j < n; ++j) {
                     for (int64_t c = 0; c < cols; ++c) {
                         double m = 0;
                         for (int64_t e = 0; e < d; ++e) {
                             m += std::fabs(qt[(size_t)(e * ldq + c)] * keys[(size_t)(j * stride + e)]);
                         }
                         r.v.push_back(s[(size_t)(j * lds + c)]);
                         r.mag.push_back(m);
                     }
                 }
                 // The softmax over scores of its own, the same for both sets: NaN and minus infinity among them
                 // (plus infinity leaves a query's maximum infinite, and all it gives NaN).
                 for (int64_t j = 0; j < n; ++j) {
                     for (int64_t c = 0; c < cols; ++c) {
                         const float x = keys[(size_t)(j * stride + c % d)] * 4.0f;
                         s[(size_t)(j * lds + c)] = std::isinf(x) ? -INFINITY : x;
                     }
                 }
                 std::fill(top.begin(), top.end(), -INFINITY);
                 for (int64_t j = 0; j < n; ++j) {
                     for (int64_t c = 0; c < cols; ++c) {
                         top[(size_t)c] = std::fmax(top[(size_t)c], s[(size_t)(j * lds + c)]);
                     }
                 }
                 std::vector<float> m((size_t)cols), l = floats(rng, cols, 2.0f), ot = floats(rng, dv * ldo);
                 for (int64_t c = 0; c < cols; ++c) {
                     m[(size_t)c] = c == 0 ? -INFINITY : std::floor(top[(size_t)c]) + (float)(c % 3) - 1.0f;
                     l[(size_t)c] = c == 0 ? 0.0f : std::fabs(l[(size_t)c]);
                 }
                 k.lanes_softmax(s.data(), lds, n, cols, top.data(), m.data(), l.data(), ot.data(), ldo, dv);
                 const std::vector<float> ot_scaled = ot;
                 k.lanes_values(s.data(), lds, cols, n, vals.data(), stride * sizeof(float), dv, ot.data(), ldo);
                 for (const std::vector<float> * part : {&std::as_const(s), &std::as_const(m), &std::as_const(l), &ot_scaled}) {
                     for (const float x : *part) {
                         r.v.push_back(x);
                         r.mag.push_back(std::fabs(x) * 0.5);
                     }
                 }
                 for (int64_t i = 0; i < dv; ++i) {
                     for (int64_t c = 0; c < ldo; ++c) {
                         double mag = std::fabs(ot_scaled[(size_t)(i * ldo + c)]);
                         for (int64_t j = 0; c < cols && j < n; ++j) {
                             mag += std::fabs(s[(size_t)(j * lds + c)] * vals[(size_t)(j * stride + i)]);
                         }
                         r.v.push_back(ot[(size_t)(i * ldo + c)]);
                         r.mag.push_back(mag);
                     }
                 }
             }
             return r;
         }},
    };
    return cases;
}

struct Set {
    const char * name;
    const KernelTable & (*table)();
};

// Every table, the generic one first; the -novnni ones are the AVX2 and AVX-512 ones as a CPU without VNNI runs
// them.
const Set SETS[] = {{"generic", ggml_cpu::kernels_generic},
                    {"avx2-novnni", ggml_cpu::kernels_avx2_no_vnni},
                    {"avx2", ggml_cpu::kernels_avx2},
                    {"avx512-novnni", ggml_cpu::kernels_avx512_no_vnni},
                    {"avx512", ggml_cpu::kernels_avx512}};

TEST(KernelTables, EveryKernelOfEachWiderSetMatchesTheGenericOne) {
    const std::string start = ggml_cpu_kernel_set();
    int ran = 0;
    for (const Set & set : std::span(SETS).subspan(1)) {
        if (!ggml_cpu_set_kernel_set(set.name)) {
            // Not the words the per-set runs skip on: those would skip this whole run of the op tests.
            std::printf("[ skipped  ] %s: this CPU lacks it, not compared\n", set.name);
            continue;
        }
        ++ran;
        const KernelTable & wide = set.table();
        const KernelTable & generic = ggml_cpu::kernels_generic();
        for (const KernelCase & c : kernel_cases()) {
            for (const int64_t n : lengths()) {
                SCOPED_TRACE(std::string(set.name) + ", " + c.name + ", length " + std::to_string(n));
                std::mt19937 rng_want((uint32_t)n * 7919u), rng_got((uint32_t)n * 7919u);
                const Result want = c.run(generic, n, rng_want), got = c.run(wide, n, rng_got);
                ASSERT_EQ(got.v.size(), want.v.size());
                int failures = 0;
                for (size_t i = 0; i < want.v.size(); ++i) {
                    const float w = want.v[i], g = got.v[i];
                    bool ok;
                    if (c.check == Check::Bits) {
                        // F16C quiets signalling NaNs, the portable conversion keeps them: the rest agrees.
                        const uint32_t quiet = std::isnan(w) ? 0x400000u : 0u;
                        ok = (std::bit_cast<uint32_t>(w) | quiet) == (std::bit_cast<uint32_t>(g) | quiet);
                    } else if (std::isnan(w) || std::isinf(w)) {
                        ok = std::isnan(w) ? std::isnan(g) : g == w;
                    } else {
                        const double m = want.mag.empty() ? std::fabs((double)w) : want.mag[i];
                        ok = std::fabs((double)g - w) <= c.atol + c.rtol * m;
                    }
                    if (!ok && failures++ < 5) {
                        ADD_FAILURE() << "value " << i << ": got " << g << ", generic " << w;
                    }
                }
                ASSERT_EQ(failures, 0);
            }
        }
    }
    EXPECT_TRUE(ggml_cpu_set_kernel_set(start.c_str()));
    if (ran == 0) {
        GTEST_SKIP() << "no wider kernel set on this CPU";
    }
}

// The same bits, a NaN for a NaN (its sign follows the order the compiler gives an add's operands).
bool same_bits(const std::vector<float> & x, const std::vector<float> & y) {
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i]) ? !std::isnan(y[i]) : std::bit_cast<uint32_t>(x[i]) != std::bit_cast<uint32_t>(y[i])) {
            return false;
        }
    }
    return x.size() == y.size();
}

// A table's f16 tile widens its panel in registers: every result has the bits of the same table's f32 tile over
// the panel widened first, at depths around its vector steps, every row count, partial and whole column counts,
// stored and added, with panel values at the edges of f16 (infinities, NaN, subnormals, the largest) among others.
TEST(KernelTables, AnF16TileHasTheBitsOfItsPanelWidened) {
    const std::string start = ggml_cpu_kernel_set();
    int ran = 0;
    for (const Set & set : SETS) {
        if (!ggml_cpu_set_kernel_set(set.name) || !set.table().gemm_tile_f16) {
            continue;
        }
        ++ran;
        const KernelTable & k = set.table();
        std::mt19937 rng(37);
        for (const int64_t n : {1, 2, 7, 16, 33, 131, 259}) {
            SCOPED_TRACE(std::string(set.name) + ", depth " + std::to_string(n));
            const int64_t ldc = k.width + 3;
            std::vector<float> values = floats(rng, n * k.width, 60000.0f, Values::Sparse);
            for (size_t i = 0; i < values.size(); i += 7) {
                values[i] = i % 3 == 0 ? 65504.0f : -3e-6f; // the largest f16 and a subnormal one
            }
            const std::vector<ggml_fp16_t> ap = halves(values);
            std::vector<float> wide(ap.size());
            std::transform(ap.begin(), ap.end(), wide.begin(), half);
            const std::vector<float> bp = floats(rng, n * ggml_cpu::GEMM_ROWS);
            const std::vector<float> c0 = floats(rng, ggml_cpu::GEMM_ROWS * ldc);
            for (int rows = 1; rows <= ggml_cpu::GEMM_ROWS; ++rows) {
                for (const int cols : {1, k.width / 2 + 1, k.width}) {
                    for (const bool acc : {false, true}) {
                        std::vector<float> got = c0, want = c0;
                        k.gemm_tile_f16(ap.data(), bp.data(), n, got.data(), ldc, rows, cols, acc);
                        k.gemm_tile(wide.data(), bp.data(), n, want.data(), ldc, rows, cols, acc);
                        EXPECT_TRUE(same_bits(got, want)) << rows << " rows, " << cols << " columns, added " << acc;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(ggml_cpu_set_kernel_set(start.c_str()));
    if (ran == 0) {
        GTEST_SKIP() << "no kernel set with an f16 tile on this CPU";
    }
}

// Query heads that share a key-value head go through its rows in one call of the decoding kernels: each query
// row's scores and value sums have the bits they have in a call of its own, on every table this CPU runs, for
// 2 to 7 rows (one call's most and the calls after it), at head widths of one pass and past it, over f32, f16
// and q8_0 rows that lie apart. Rows weighing none of the keys (a head the mask hides all keys from) too.
TEST(KernelTables, QueryRowsOfOneDecodingCallKeepTheirBitsAlone) {
    const std::string start = ggml_cpu_kernel_set();
    for (const Set & set : SETS) {
        if (!ggml_cpu_set_kernel_set(set.name)) {
            continue;
        }
        const KernelTable & k = set.table();
        std::mt19937 rng(17);
        for (const int64_t d : {64, 128, 160}) {
            for (const int nq : {2, 3, 4, 7}) {
                for (const int64_t n : {1, 13, 64, 131}) {
                    SCOPED_TRACE(std::string(set.name) + ", width " + std::to_string(d) + ", " + std::to_string(nq) +
                                 " query rows, " + std::to_string(n) + " keys");
                    const int64_t stride = d + 32, blocks = d / QK8_0 + 1; // rows apart, a block of padding for q8_0
                    const std::vector<float> keys = floats(rng, n * stride, 1.0f, Values::Sparse);
                    const std::vector<ggml_fp16_t> kh = halves(keys);
                    std::vector<block_q8_0> kq((size_t)(n * blocks));
                    for (int64_t j = 0; j < n; ++j) {
                        ggml_cpu::quantize_q8_0_ref(&keys[(size_t)(j * stride)], &kq[(size_t)(j * blocks)], d);
                    }
                    const size_t qs = (size_t)d + 5, ss = (size_t)n + 3; // query and score rows apart
                    const std::vector<float> q = floats(rng, (int64_t)(nq * qs));
                    std::vector<float> p = floats(rng, (int64_t)(nq * ss));
                    std::fill(p.begin() + (int64_t)ss, p.begin() + (int64_t)(2 * ss), 0.0f);
                    const std::vector<float> o0 = floats(rng, (int64_t)(nq * qs));
                    const ggml_cpu::QueryRows rows{nq, qs, ss}, values{nq, ss, qs};
                    const auto scores = [&](auto kernel, const auto * rows_of, size_t bytes) {
                        std::vector<float> together(nq * ss, 7.0f), alone(nq * ss, 7.0f);
                        (k.*kernel)(rows_of, bytes, n, q.data(), d, together.data(), {}, rows);
                        for (int g = 0; g < nq; ++g) {
                            (k.*kernel)(rows_of, bytes, n, q.data() + g * qs, d, alone.data() + g * ss, {}, {});
                        }
                        EXPECT_TRUE(same_bits(together, alone));
                    };
                    scores(&KernelTable::key_scores_f32, keys.data(), stride * sizeof(float));
                    scores(&KernelTable::key_scores_f16, kh.data(), stride * sizeof(ggml_fp16_t));
                    scores(&KernelTable::key_scores_q8_0, (const void *)kq.data(), blocks * sizeof(block_q8_0));
                    const auto sums = [&](auto kernel, const auto * rows_of, size_t bytes) {
                        std::vector<float> together = o0, alone = o0;
                        (k.*kernel)(p.data(), n, rows_of, bytes, d, together.data(), {}, values);
                        for (int g = 0; g < nq; ++g) {
                            (k.*kernel)(p.data() + g * ss, n, rows_of, bytes, d, alone.data() + g * qs, {}, {});
                        }
                        EXPECT_TRUE(same_bits(together, alone));
                    };
                    sums(&KernelTable::value_sum_f32, keys.data(), stride * sizeof(float));
                    sums(&KernelTable::value_sum_f16, kh.data(), stride * sizeof(ggml_fp16_t));
                    sums(&KernelTable::value_sum_q8_0, (const void *)kq.data(), blocks * sizeof(block_q8_0));
                }
            }
        }
    }
    EXPECT_TRUE(ggml_cpu_set_kernel_set(start.c_str()));
}

// With VNNI, the AVX-512 set's q8_0 key scores take the query as the AVX2 set's do and sum each block's products
// exactly: every score has the AVX2 kernel's bits, for one to seven query rows, key counts around its sixteen-row
// groups, key bytes over the whole range (-128 included) and queries with extreme and non-finite values. Without
// VNNI they are float ones, held to the generic table's within its bounds above.
TEST(KernelTables, Avx512KeyScoresOfQ8_0HaveTheAvx2Bits) {
    const std::string start = ggml_cpu_kernel_set();
    if (!__builtin_cpu_supports("avx512vnni") || !ggml_cpu_set_kernel_set("avx512")) {
        std::printf("[ skipped  ] avx512 with VNNI: this CPU lacks it, not compared\n");
        return;
    }
    const KernelTable & wide = ggml_cpu::kernels_avx512();
    const KernelTable & narrow = ggml_cpu::kernels_avx2();
    std::mt19937 rng(29);
    for (const int64_t d : {32, 128, 160}) {
        for (const int nq : {1, 2, 4, 7}) {
            for (const int64_t n : {1, 15, 16, 17, 131}) {
                SCOPED_TRACE("width " + std::to_string(d) + ", " + std::to_string(nq) + " query rows, " +
                             std::to_string(n) + " keys");
                const int64_t blocks = d / QK8_0 + 1; // a block of padding per row
                std::vector<block_q8_0> kq((size_t)(n * blocks));
                for (block_q8_0 & b : kq) {
                    b.d = ggml_fp32_to_fp16(std::ldexp((float)(rng() % 1000 + 1), -(int)(rng() % 20)));
                    for (int8_t & x : b.qs) {
                        x = (int8_t)(rng() % 8 == 0 ? (rng() % 2 ? 127 : -128) : (int)(rng() % 256) - 128);
                    }
                }
                const size_t qs = (size_t)d + 5, ss = (size_t)n + 3; // query and score rows apart
                std::vector<float> q = floats(rng, (int64_t)(nq * qs), 4.0f, Values::Sparse);
                q[rng() % q.size()] = -q[0] * 1e6f; // a block's largest magnitude far above the rest
                const ggml_cpu::QueryRows rows{nq, qs, ss};
                std::vector<float> got(nq * ss, 7.0f), want(nq * ss, 7.0f);
                wide.key_scores_q8_0(kq.data(), blocks * sizeof(block_q8_0), n, q.data(), d, got.data(), {}, rows);
                narrow.key_scores_q8_0(kq.data(), blocks * sizeof(block_q8_0), n, q.data(), d, want.data(), {}, rows);
                EXPECT_TRUE(same_bits(got, want));
            }
        }
    }
    EXPECT_TRUE(ggml_cpu_set_kernel_set(start.c_str()));
}

// With AVX-VNNI the AVX2 set's integer dot products sum the same integers in the same lanes as without it: every
// q8_0 row product (one to eight activation rows, rows in each stream count) and every K-quant dot, on the inputs
// of the tables above (weight bytes over the whole range, activations at -128 and 127), has the bits it has
// without VNNI.
TEST(KernelTables, AvxVnniDotsHaveTheAvx2Bits) {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") || !__builtin_cpu_supports("f16c") ||
        !__builtin_cpu_supports("avxvnni")) {
        std::printf("[ skipped  ] avx2 with AVX-VNNI: this CPU lacks it, not compared\n");
        return;
    }
    const KernelTable & with = ggml_cpu::kernels_avx2();
    const KernelTable & without = ggml_cpu::kernels_avx2_no_vnni();
    const auto & cases = kernel_cases();
    for (const std::string name : {"rows_q8_0_q8_0", "dot_q3_K_q8_K", "dot_q4_K_q8_K", "dot_q5_K_q8_K", "dot_q6_K_q8_K"}) {
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const KernelCase & k) { return k.name == name; });
        ASSERT_NE(c, cases.end()) << name;
        for (const int64_t n : lengths()) {
            SCOPED_TRACE(name + ", length " + std::to_string(n));
            std::mt19937 rng_want((uint32_t)n * 7919u), rng_got((uint32_t)n * 7919u);
            EXPECT_TRUE(same_bits(c->run(with, n, rng_got).v, c->run(without, n, rng_want).v));
        }
    }
}

} // namespace
