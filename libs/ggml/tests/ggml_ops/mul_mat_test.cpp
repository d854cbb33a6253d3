// mul_mat for every weight type, through the row-dot path (up to the rows that stream) and the GEMM path,
// with batch broadcast, strided operands, f16 activations and ragged tile edges; K-quant rows of any
// super-block count and bit pattern; rows split over 1, 3 and 8 threads; a row's bits whatever rows share its
// product or the kernel call that dots it.
#include "op_harness.h"

#include "cpu/ops/mul_mat.h"
#include "types/quants.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

using namespace ops_test;

namespace {

enum class BLayout { Packed, Transposed, F16 };

struct MulMatCase {
    const char * what;
    int64_t K, M, N;
    bool from_most; // N counts on from the most rows that stream
    Dims a_batch, b_batch; // dims 2 and 3
    bool a_padded;
    BLayout b_layout;
};

// K is filled in per type: a multiple of the type's block size.
const MulMatCase MUL_MAT_CASES[] = {
    {"one activation row", 0, 37, 1, false, {1, 1}, {1, 1}, false, BLayout::Packed},
    {"few rows, weights broadcast over batches", 0, 19, 3, false, {2, 1}, {4, 3}, false, BLayout::Packed},
    {"few rows, padded weight rows", 0, 21, 4, false, {1, 1}, {1, 1}, true, BLayout::Packed},
    {"the most rows that stream", 0, 29, 0, true, {1, 1}, {1, 1}, false, BLayout::Packed},
    {"gemm with ragged edges", 0, 45, 29, true, {1, 1}, {1, 1}, false, BLayout::Packed},
    {"gemm, weights broadcast over batches", 0, 33, 13, true, {1, 2}, {3, 2}, false, BLayout::Packed},
    {"gemm, transposed activations", 0, 17, 23, true, {1, 1}, {1, 1}, false, BLayout::Transposed},
    {"gemm, f16 activations", 0, 24, 11, true, {1, 1}, {1, 1}, true, BLayout::F16},
    {"few rows, f16 activations", 0, 24, 2, false, {1, 1}, {1, 1}, false, BLayout::F16},
};

struct TypeCase {
    enum ggml_type type;
    int64_t K;            // two GEMM depth blocks and a partial one (not a multiple of 8 where the block size allows)
    bool quantised_dot;   // the row-dot path quantises activations to 8 bits
};

const TypeCase TYPE_CASES[] = {
    {GGML_TYPE_F32, 603, false}, {GGML_TYPE_F16, 601, false}, {GGML_TYPE_Q4_0, 608, true},
    {GGML_TYPE_Q8_0, 608, true}, {GGML_TYPE_Q3_K, 768, true}, {GGML_TYPE_Q4_K, 768, true},
    {GGML_TYPE_Q5_K, 768, true}, {GGML_TYPE_Q6_K, 768, true},
};

// The row-dot path multiplies quantised weights with activations quantised to 8 bits per block; the
// reference takes the same activation values, so only the summation may differ.
const double * quantised_row(const double * y, int64_t k, enum ggml_type type) {
    static std::vector<double> out;
    std::vector<float> f(y, y + k), back((size_t)k);
    std::vector<char> q(ggml_row_size(type, k));
    ggml_quantize_chunk(type, f.data(), q.data(), 0, 1, k, nullptr);
    ggml_get_type_traits(type)->to_float(q.data(), back.data(), k);
    out.assign(back.begin(), back.end());
    return out.data();
}

TEST(MulMat, EveryWeightTypeMatchesTheReference) {
    for (const TypeCase & tc : TYPE_CASES) {
        for (const MulMatCase & c : MUL_MAT_CASES) {
            SCOPED_TRACE(std::string(ggml_type_name(tc.type)) + ": " + c.what);
            OpGraph g(64u << 20, 7);
            const int64_t K = tc.K;
            const int64_t N = c.N + (c.from_most ? ggml_cpu::mul_mat_stream_max_rows(tc.type) : 0);
            const Dims a_ne = {K, c.M, c.a_batch[0], c.a_batch[1]};
            const Dims b_ne = {K, N, c.b_batch[0], c.b_batch[1]};
            ggml_tensor * a = c.a_padded ? g.padded_rows(tc.type, a_ne, 2) : g.random(tc.type, a_ne);
            ggml_tensor * b = c.b_layout == BLayout::Transposed ? g.transposed(GGML_TYPE_F32, b_ne)
                              : c.b_layout == BLayout::F16      ? g.random(GGML_TYPE_F16, b_ne)
                                                                : g.random(GGML_TYPE_F32, b_ne);
            ggml_tensor * out = ggml_mul_mat(g.ctx(), a, b);
            ASSERT_TRUE(g.compute(out));
            ASSERT_TRUE(same_dims(out, {c.M, N, c.b_batch[0], c.b_batch[1]}));
            const std::vector<double> av = values(a), bv = values(b);
            const bool row_dot = ggml_cpu::mul_mat_streams(tc.type, N);
            int failures = 0;
            for (int64_t i3 = 0; i3 < b_ne[3]; ++i3) {
                for (int64_t i2 = 0; i2 < b_ne[2]; ++i2) {
                    const int64_t a2 = i2 / (b_ne[2] / a_ne[2]), a3 = i3 / (b_ne[3] / a_ne[3]);
                    for (int64_t n = 0; n < N; ++n) {
                        const double * y = &bv[(size_t)(((i3 * b_ne[2] + i2) * N + n) * K)];
                        if (row_dot && tc.quantised_dot) {
                            y = quantised_row(y, K, ggml_blck_size(tc.type) == 32 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q8_K);
                        }
                        for (int64_t m = 0; m < c.M; ++m) {
                            const double * x = &av[(size_t)(((a3 * a_ne[2] + a2) * c.M + m) * K)];
                            double want = 0, mag = 0;
                            for (int64_t k = 0; k < K; ++k) {
                                want += x[k] * y[k];
                                mag += std::fabs(x[k] * y[k]);
                            }
                            const double tol = 2e-5 * mag + 1e-6;
                            const double got = at(out, m, n, i2, i3);
                            if (!(std::fabs(got - want) <= tol) && failures++ < 5) {
                                ADD_FAILURE() << "at [" << m << ", " << n << ", " << i2 << ", " << i3 << "]: got "
                                              << got << ", want " << want << " (tolerance " << tol << ")";
                            }
                        }
                    }
                }
            }
            EXPECT_EQ(failures, 0);
        }
    }
}

// K-quant weight rows as the row dots take them: super-blocks in pairs and a lone last one, or (q3_K) in
// groups of four and a shorter last group, so rows of 1, 2, 3, 4 and 5. A row per weight pattern: quantised from random values, or every scale, min, level and high bit
// at random, all clear, all set (the largest scales, mins and levels) or alternating, only the float scales
// (either sign) kept finite. Activations random or all at the largest magnitude, so the integer partial sums
// reach their bounds of either sign (the quantiser gives a block's first largest value -127: equal values all
// come out -127, and +127 after a first one of the other sign). The reference is the dequantised row against
// the quantised activations.
enum KWeights { Quantised, RawBytes, AllClear, AllSet, Alternating, K_WEIGHT_PATTERNS };
enum class KActivations { Random, AllEqual, AllEqualButFirst };

struct KQuantCase {
    enum ggml_type type;
    std::vector<size_t> f16_fields; // byte offsets of the block's float scales
};

TEST(MulMat, KQuantRowsOfAnySuperBlockCountAndBitPatternMatchTheReference) {
    const KQuantCase cases[] = {
        {GGML_TYPE_Q3_K, {offsetof(block_q3_K, d)}},
        {GGML_TYPE_Q4_K, {offsetof(block_q4_K, d), offsetof(block_q4_K, dmin)}},
        {GGML_TYPE_Q5_K, {offsetof(block_q5_K, d), offsetof(block_q5_K, dmin)}},
        {GGML_TYPE_Q6_K, {offsetof(block_q6_K, d)}},
    };
    constexpr int64_t M = K_WEIGHT_PATTERNS;
    for (const KQuantCase & kc : cases) {
        const size_t block_bytes = ggml_type_size(kc.type);
        for (const int64_t blocks : {1, 2, 3, 4, 5}) {
            for (const KActivations ka : {KActivations::Random, KActivations::AllEqual, KActivations::AllEqualButFirst}) {
                SCOPED_TRACE(std::string(ggml_type_name(kc.type)) + ", " + std::to_string(blocks) +
                             " super-blocks, activations " + std::to_string((int)ka));
                OpGraph g(16u << 20, 17);
                const int64_t K = blocks * QK_K;
                ggml_tensor * a = g.random(kc.type, {K, M, 1, 1});
                std::uniform_real_distribution<float> magnitude(1e-3f, 1e-1f);
                for (int64_t m = Quantised + 1; m < M; ++m) {
                    auto * row = (uint8_t *)a->data + m * a->nb[1];
                    for (size_t i = 0; i < (size_t)blocks * block_bytes; ++i) {
                        switch (m) {
                        case RawBytes: row[i] = (uint8_t)g.rng()(); break;
                        case AllClear: row[i] = 0x00; break;
                        case AllSet: row[i] = 0xFF; break;
                        default: row[i] = i % 2 ? 0xAA : 0x55; break;
                        }
                    }
                    for (int64_t blk = 0; blk < blocks; ++blk) {
                        for (const size_t f : kc.f16_fields) {
                            const float v = magnitude(g.rng()) * (g.rng()() % 2 ? 1.0f : -1.0f);
                            const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                            std::memcpy(row + blk * block_bytes + f, &h, sizeof h);
                        }
                    }
                }
                ggml_tensor * b = g.random(GGML_TYPE_F32, {K, 1, 1, 1});
                if (ka != KActivations::Random) {
                    std::vector<float> v((size_t)K, 1.0f);
                    for (int64_t k = 0; ka == KActivations::AllEqualButFirst && k < K; k += QK_K) {
                        v[(size_t)k] = -1.0f;
                    }
                    OpGraph::fill(b, v);
                }
                ggml_tensor * out = ggml_mul_mat(g.ctx(), a, b);
                ASSERT_TRUE(g.compute(out));
                ASSERT_TRUE(ggml_cpu::mul_mat_streams(kc.type, 1));
                const std::vector<double> av = values(a), bv = values(b);
                const double * y = quantised_row(bv.data(), K, GGML_TYPE_Q8_K);
                for (int64_t m = 0; m < M; ++m) {
                    double want = 0, mag = 0;
                    for (int64_t k = 0; k < K; ++k) {
                        want += av[(size_t)(m * K + k)] * y[k];
                        mag += std::fabs(av[(size_t)(m * K + k)] * y[k]);
                    }
                    EXPECT_NEAR(at(out, m), want, 2e-5 * mag + 1e-6) << "weight pattern " << m;
                }
            }
        }
    }
}

// Activation rows with values the 8-bit row quantisers must not lose or crash on. The special value sits
// last in its block (where a scan for the largest magnitude would run off the end) and once more in the
// middle of the next block; denormal rows have one block of denormals only and one denormal among normals.
// A lone NaN first in a block must not vanish in a maximum that keeps its other operand.
struct SpecialRow {
    const char * what;
    float value;
    bool first_only = false; // the value only once, first in a block
};

const SpecialRow SPECIAL_ROWS[] = {
    {"NaN", NAN}, {"+Inf", INFINITY}, {"-Inf", -INFINITY}, {"denormals", 3e-39f}, {"finite", 0.0f},
    {"NaN first in a block", NAN, true},
};

constexpr int64_t SPECIAL_K = 512;

void put_special(std::vector<float> & row, const SpecialRow & sr, std::mt19937 & rng) {
    if (sr.value == 0.0f) {
        return;
    }
    if (sr.first_only) {
        row[256] = sr.value;
        return;
    }
    if (std::isfinite(sr.value)) {
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (int64_t k = 0; k < 256; ++k) {
            row[(size_t)k] = sr.value * dist(rng);
        }
        row[300] = -sr.value;
        return;
    }
    row[255] = sr.value;
    row[300] = sr.value;
}

TEST(MulMat, NonFiniteAndDenormalActivationsPropagateAsInTheFloatProduct) {
    for (const TypeCase & tc : TYPE_CASES) {
        // Row counts on the row-dot path (one row per special, and four together) and on the GEMM path.
        const int64_t most = ggml_cpu::mul_mat_stream_max_rows(tc.type);
        for (const int64_t N : {int64_t{1}, int64_t{4}, most + 3}) {
            for (size_t first = 0; first < (N == 1 ? std::size(SPECIAL_ROWS) : 1); ++first) {
                SCOPED_TRACE(std::string(ggml_type_name(tc.type)) + ", " + std::to_string(N) + " rows from " +
                             SPECIAL_ROWS[first].what);
                OpGraph g(16u << 20, 11);
                constexpr int64_t M = 9;
                ggml_tensor * a = g.random(tc.type, {SPECIAL_K, M, 1, 1});
                ggml_tensor * b = g.random(GGML_TYPE_F32, {SPECIAL_K, N, 1, 1});
                std::vector<float> bf((float *)b->data, (float *)b->data + SPECIAL_K * N);
                for (int64_t n = 0; n < N; ++n) {
                    std::vector<float> row(bf.begin() + n * SPECIAL_K, bf.begin() + (n + 1) * SPECIAL_K);
                    put_special(row, SPECIAL_ROWS[(first + (size_t)n) % std::size(SPECIAL_ROWS)], g.rng());
                    std::copy(row.begin(), row.end(), bf.begin() + n * SPECIAL_K);
                }
                OpGraph::fill(b, bf);
                ggml_tensor * out = ggml_mul_mat(g.ctx(), a, b);
                ASSERT_TRUE(g.compute(out));
                const std::vector<double> av = values(a), bv = values(b);
                int failures = 0;
                for (int64_t n = 0; n < N; ++n) {
                    const double * y = &bv[(size_t)(n * SPECIAL_K)];
                    double raw = 0;
                    for (int64_t k = 0; k < SPECIAL_K; ++k) {
                        raw += y[k];
                    }
                    if (ggml_cpu::mul_mat_streams(tc.type, N) && tc.quantised_dot && std::isfinite(raw)) {
                        y = quantised_row(y, SPECIAL_K,
                                          ggml_blck_size(tc.type) == 32 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q8_K);
                    }
                    for (int64_t m = 0; m < M; ++m) {
                        const double * x = &av[(size_t)(m * SPECIAL_K)];
                        double want = 0, mag = 0;
                        for (int64_t k = 0; k < SPECIAL_K; ++k) {
                            want += x[k] * y[k];
                            mag += std::fabs(x[k] * y[k]);
                        }
                        const double got = at(out, m, n);
                        const bool ok = std::isfinite(want) ? std::fabs(got - want) <= 2e-5 * mag + 1e-6
                                                            : !std::isfinite(got);
                        if (!ok && failures++ < 5) {
                            ADD_FAILURE() << "at [" << m << ", " << n << "]: got " << got << ", want " << want;
                        }
                    }
                }
                EXPECT_EQ(failures, 0);
            }
        }
    }
}

// Weight rows split into tasks, several per thread and unevenly, one task's rows spanning batches. Each
// product is computed alike whichever task takes it, so every thread count must give the bits of one.
struct SplitCase {
    const char * what;
    int64_t M, N, batches;
    bool from_most; // N counts on from the most rows that stream
};

const SplitCase SPLIT_CASES[] = {
    {"one activation row, odd weight rows", 701, 1, 1, false},
    {"three activation rows, odd weight rows over batches", 211, 3, 3, false},
    {"the most rows that stream, odd weight rows", 173, 0, 1, true},
    {"gemm, odd rows", 131, 37, 1, true},
    {"gemm long enough for eight and sixteen tiles per thread", 1031, 1049, 1, false},
    // Weights of many times the bytes per task (as a vocabulary projection's): more tasks per thread.
    {"one activation row over odd weight rows of many tasks per thread", 24001, 1, 1, false},
};

TEST(MulMat, RowsSplitOverThreadsGiveTheBitsOfOneThread) {
    // The float row dot, both activation quantisers and the kernels that dot several rows per call.
    for (const enum ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q4_K}) {
        for (const SplitCase & c : SPLIT_CASES) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + ": " + c.what);
            OpGraph g(64u << 20, 5);
            constexpr int64_t K = 512;
            const int64_t N = c.N + (c.from_most ? ggml_cpu::mul_mat_stream_max_rows(type) : 0);
            ggml_tensor * a = g.random(type, {K, c.M, c.batches, 1});
            ggml_tensor * out = ggml_mul_mat(g.ctx(), a, g.random(GGML_TYPE_F32, {K, N, c.batches, 1}));
            const auto * data = (const float *)out->data;
            std::vector<float> one;
            for (const int threads : {1, 3, 8}) {
                std::fill_n((float *)out->data, ggml_nelements(out), NAN); // a row no task wrote stays NaN
                ASSERT_TRUE(g.compute(out, threads));
                const std::vector<float> got(data, data + ggml_nelements(out));
                if (one.empty()) {
                    ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return std::isfinite(v); }));
                    one = got;
                } else {
                    EXPECT_EQ(got, one) << threads << " threads";
                }
            }
        }
    }
}

// The GEMM takes f16 weights exactly as f32 ones holding the same values: the same bits, through weight panels
// cut short at the last rows, depth blocks of uneven size, several stripes of weights, weights broadcast over
// batches, and one thread or several.
struct F16GemmCase {
    const char * what;
    int64_t K, M, N, batches;
    int threads;
};

const F16GemmCase F16_GEMM_CASES[] = {
    {"short last panel, uneven depth blocks", 601, 45, 45, 1, 1},
    {"the same on four threads", 601, 45, 45, 1, 4},
    {"several stripes of weights", 1024, 2100, 20, 1, 3},
    {"weights broadcast over batches", 288, 37, 23, 3, 3},
    // Deep rows: at 32-wide panels an f16 stripe holds three where an f32 one holds one, more bytes.
    {"an f16 stripe larger than an f32 one", 20480, 96, 20, 1, 3},
};

TEST(MulMat, F16WeightsGiveTheGemmBitsOfTheirValuesAsF32) {
    for (const F16GemmCase & c : F16_GEMM_CASES) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(ggml_cpu::mul_mat_streams(GGML_TYPE_F16, c.N));
        OpGraph g(64u << 20, 31);
        ggml_tensor * half = g.random(GGML_TYPE_F16, {c.K, c.M, 1, 1});
        ggml_tensor * full = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, c.K, c.M, 1, 1);
        ggml_fp16_to_fp32_row((const ggml_fp16_t *)half->data, (float *)full->data, ggml_nelements(half));
        ggml_tensor * b = g.random(GGML_TYPE_F32, {c.K, c.N, c.batches, 1});
        const auto product = [&](ggml_tensor * a) {
            ggml_tensor * out = ggml_mul_mat(g.ctx(), a, b);
            EXPECT_TRUE(g.compute(out, c.threads));
            return std::vector<float>((const float *)out->data, (const float *)out->data + ggml_nelements(out));
        };
        EXPECT_EQ(product(half), product(full));
    }
}

// Batched decoding must give each stream the bits it gets decoded alone: a row's product is the same
// whatever rows share it, alone or among up to the most rows that stream, at any place among them; past
// that, the GEMM's bits, again whatever rows share them (two tiles of rows and one more).
TEST(MulMat, ARowGivesTheSameBitsWhateverRowsShareItsProduct) {
    constexpr int64_t M = 37;
    for (const TypeCase & tc : TYPE_CASES) {
        SCOPED_TRACE(ggml_type_name(tc.type));
        const int64_t most = ggml_cpu::mul_mat_stream_max_rows(tc.type);
        const int64_t gemm_most = most + 13;
        OpGraph g(64u << 20, 13);
        ggml_tensor * a = g.random(tc.type, {tc.K, M, 1, 1});
        ggml_tensor * b = g.random(GGML_TYPE_F32, {tc.K, gemm_most + 5, 1, 1});
        // The output rows of the product over b's rows [first, first + n).
        const auto product = [&](int64_t first, int64_t n) {
            ggml_tensor * out =
                ggml_mul_mat(g.ctx(), a, ggml_view_2d(g.ctx(), b, tc.K, n, b->nb[1], (size_t)first * b->nb[1]));
            EXPECT_TRUE(g.compute(out));
            const auto * data = (const float *)out->data;
            std::vector<std::vector<float>> rows;
            for (int64_t i = 0; i < n; ++i) {
                rows.emplace_back(data + i * M, data + (i + 1) * M);
            }
            return rows;
        };
        std::vector<std::vector<float>> alone;
        for (int64_t r = 0; r < b->ne[1]; ++r) {
            alone.push_back(product(r, 1)[0]);
        }
        const std::vector<std::vector<float>> all = product(0, b->ne[1]);
        for (int64_t n = 2; n <= gemm_most; ++n) {
            const int64_t first = n % 5; // so a row takes different places among the others
            const std::vector<std::vector<float>> rows = product(first, n);
            for (int64_t i = 0; i < n; ++i) {
                const std::vector<float> & want = n <= most ? alone[(size_t)(first + i)] : all[(size_t)(first + i)];
                ASSERT_EQ(rows[(size_t)i], want) << "row " << first + i << " among " << n << " from " << first;
            }
        }
    }
}

// Kernels take several weight rows per call (in groups, and the rows left over); a weight row's product must
// be the same bits alone and among 1..17 rows at any place (up to two rows in each of eight runs, and one
// left), with rows of one block, of a pair of blocks, of whole steps with a pair and a single block left, and
// of 16 KB of activations. One thread: all the rows go to one task.
TEST(MulMat, AWeightRowGivesTheSameBitsWhateverWeightRowsShareItsCall) {
    constexpr int64_t M = 20;
    for (const TypeCase & tc : TYPE_CASES) {
        for (const int64_t K : {tc.K, int64_t{32}, int64_t{64}, int64_t{4128}}) {
            if (K % ggml_blck_size(tc.type) != 0) {
                continue;
            }
            SCOPED_TRACE(std::string(ggml_type_name(tc.type)) + ", depth " + std::to_string(K));
            OpGraph g(16u << 20, 19);
            ggml_tensor * a = g.padded_rows(tc.type, {K, M, 1, 1}, 1);
            ggml_tensor * b = g.random(GGML_TYPE_F32, {K, 1, 1, 1});
            // The products of weight rows [first, first + n).
            const auto product = [&](int64_t first, int64_t n) {
                ggml_tensor * rows = ggml_view_2d(g.ctx(), a, K, n, a->nb[1], (size_t)first * a->nb[1]);
                ggml_tensor * out = ggml_mul_mat(g.ctx(), rows, b);
                EXPECT_TRUE(g.compute(out, 1));
                return std::vector<float>((const float *)out->data, (const float *)out->data + n);
            };
            std::vector<float> alone;
            for (int64_t m = 0; m < M; ++m) {
                alone.push_back(product(m, 1)[0]);
            }
            for (int64_t n = 2; n <= 17; ++n) {
                for (const int64_t first : {int64_t{0}, n % 3 + 1, M - n}) {
                    const std::vector<float> rows = product(first, n);
                    for (int64_t i = 0; i < n; ++i) {
                        ASSERT_EQ(rows[(size_t)i], alone[(size_t)(first + i)])
                            << "row " << first + i << " among " << n << " from " << first;
                    }
                }
            }
        }
    }
}

TEST(MulMat, PrecisionFlagIsKeptAndBadOperandsAreRefused) {
    OpGraph g;
    ggml_tensor * a = g.random(GGML_TYPE_F32, {32, 4, 2, 1});
    ggml_tensor * out = ggml_mul_mat(g.ctx(), a, g.random(GGML_TYPE_F32, {32, 3, 4, 1}));
    ASSERT_NE(out, nullptr);
    ggml_mul_mat_set_prec(out, GGML_PREC_F32);
    EXPECT_EQ(out->op_params[0], GGML_PREC_F32);
    EXPECT_EQ(ggml_mul_mat(g.ctx(), a, g.random(GGML_TYPE_F32, {32, 3, 3, 1})), nullptr) << "batch must divide";
    EXPECT_EQ(ggml_mul_mat(g.ctx(), a, g.random(GGML_TYPE_F32, {16, 3, 2, 1})), nullptr) << "depth must match";
    EXPECT_EQ(ggml_mul_mat(g.ctx(), ggml_transpose(g.ctx(), g.random(GGML_TYPE_F32, {4, 32, 1, 1})),
                           g.random(GGML_TYPE_F32, {4, 3, 1, 1})),
              nullptr)
        << "transposed weights";
}

} // namespace

// Each kernel set this CPU runs, switched to in turn, against the reference: the matrix-vector row dots at
// depths that end in every tail of the 8- and 16-lane loops (and of the groups of four blocks), up to rows
// longer than half of L1, on 1 to 9 weight rows (the groups of four rows and those left) padded so no row
// starts on a vector boundary.
TEST(MulMat, EveryKernelSetThisCpuRunsDotsRowsOfAnyDepthAsTheReference) {
    const std::string start = ggml_cpu_kernel_set();
    EXPECT_FALSE(ggml_cpu_set_kernel_set("avx-512"));
    EXPECT_EQ(ggml_cpu_kernel_set(), start) << "a refused name leaves the set";
    const std::vector<int64_t> float_depths = {1, 7, 9, 17, 31, 33, 63, 65, 95, 129, 257, 603, 4095, 4096, 4113};
    const std::vector<int64_t> block_depths = {32, 64, 96, 128, 160, 192, 224, 608};
    for (const char * set : {"generic", "avx2-novnni", "AVX2", "avx512"}) {
        if (!ggml_cpu_set_kernel_set(set)) {
            continue; // not on this CPU
        }
        EXPECT_STRCASEEQ(ggml_cpu_kernel_set(), set);
        for (const enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
            const bool quantised = type == GGML_TYPE_Q8_0 || type == GGML_TYPE_Q4_0;
            for (const int64_t K : quantised ? block_depths : float_depths) {
                SCOPED_TRACE(std::string(set) + ", " + ggml_type_name(type) + ", depth " + std::to_string(K));
                OpGraph g(16u << 20, 23);
                constexpr int64_t M = 9;
                ggml_tensor * a = g.padded_rows(type, {K, M, 1, 1}, 1);
                ggml_tensor * b = g.random(GGML_TYPE_F32, {K, 1, 1, 1});
                const std::vector<double> bv = values(b);
                const double * y = quantised ? quantised_row(bv.data(), K, GGML_TYPE_Q8_0) : bv.data();
                const std::vector<double> av = values(a);
                for (int64_t rows = 1; rows <= M; ++rows) {
                    ggml_tensor * out = ggml_mul_mat(g.ctx(), ggml_view_2d(g.ctx(), a, K, rows, a->nb[1], 0), b);
                    ASSERT_TRUE(g.compute(out, 1));
                    for (int64_t m = 0; m < rows; ++m) {
                        double want = 0, mag = 0;
                        for (int64_t k = 0; k < K; ++k) {
                            want += av[(size_t)(m * K + k)] * y[k];
                            mag += std::fabs(av[(size_t)(m * K + k)] * y[k]);
                        }
                        ASSERT_NEAR(at(out, m), want, 2e-5 * mag + 1e-6) << "row " << m << " of " << rows;
                    }
                }
            }
        }
    }
    EXPECT_TRUE(ggml_cpu_set_kernel_set(start.c_str()));
}

// q8_0 weight rows dot up to eight activation rows per call and f16 ones up to sixteen (in groups of up to six),
// each weight block loaded once for several of them (f32 rows one activation row at a time): on each kernel
// set this CPU runs, every product among 1..17 activation rows has, as far as they stream, the bits of that
// activation row alone (one call, and two), and past that matches the reference. q8_0 at depths of fewer
// blocks than one step of eight, exactly one, one and a single block, one and a half (the last step of four
// that one activation row takes on its own path), and many with a ragged last step; the float types at depths
// below one vector, of one step of four 512-bit vectors, and with whole vectors and single values past the steps.
struct SeveralRowsCase {
    enum ggml_type type;
    std::vector<int64_t> depths;
};

TEST(MulMat, RowsDotSeveralActivationRowsWithTheBitsOfEachAlone) {
    const SeveralRowsCase cases[] = {
        {GGML_TYPE_Q8_0, {32, 224, 256, 288, 384, 1312}},
        {GGML_TYPE_F32, {7, 64, 91, 601}},
        {GGML_TYPE_F16, {7, 64, 91, 200, 601, 2000}}, // 2000: rows in several of the kernel's L1 chunks
    };
    const std::string start = ggml_cpu_kernel_set();
    for (const char * set : {"generic", "avx2-novnni", "avx2", "avx512"}) {
        if (!ggml_cpu_set_kernel_set(set)) {
            continue; // not on this CPU
        }
        for (const SeveralRowsCase & c : cases) {
            for (const int64_t K : c.depths) {
                SCOPED_TRACE(std::string(set) + ", " + ggml_type_name(c.type) + ", depth " + std::to_string(K));
                OpGraph g(16u << 20, 29);
                constexpr int64_t M = 11;
                constexpr int64_t N = 17;
                ggml_tensor * a = g.padded_rows(c.type, {K, M, 1, 1}, 1);
                if (c.type == GGML_TYPE_Q8_0) {
                    // Weight bytes at both ends of their range among the others: the widest block products.
                    for (int64_t m = 0; m < M; ++m) {
                        auto * blocks = (block_q8_0 *)((char *)a->data + m * a->nb[1]);
                        for (int64_t i = 0; i < K; ++i) {
                            if (i % 5 < 2) {
                                blocks[i / QK8_0].qs[i % QK8_0] = i % 5 == 0 ? -128 : 127;
                            }
                        }
                    }
                }
                // Activations on the grid of their 8-bit levels (each block reaching 127 / 64), so every set's
                // quantiser gives the same levels, whatever its rounding of ties.
                ggml_tensor * b = g.random(GGML_TYPE_F32, {K, N, 1, 1});
                auto * bf = (float *)b->data;
                for (int64_t i = 0; i < K * N; ++i) {
                    bf[i] = i % QK8_0 == 3 ? 127.0f / 64 : std::round(std::clamp(bf[i] * 60, -127.0f, 127.0f)) / 64;
                }
                const std::vector<double> av = values(a), bv = values(b);
                // The products of activation rows [first, first + n).
                const auto product = [&](int64_t first, int64_t n) {
                    ggml_tensor * out =
                        ggml_mul_mat(g.ctx(), a, ggml_view_2d(g.ctx(), b, K, n, b->nb[1], (size_t)first * b->nb[1]));
                    EXPECT_TRUE(g.compute(out, 1));
                    return std::vector<float>((const float *)out->data, (const float *)out->data + n * M);
                };
                // Activation row r's products against the reference.
                const auto near_reference = [&](const float * got, int64_t r) {
                    for (int64_t m = 0; m < M; ++m) {
                        double want = 0, mag = 0;
                        for (int64_t k = 0; k < K; ++k) {
                            want += av[(size_t)(m * K + k)] * bv[(size_t)(r * K + k)];
                            mag += std::fabs(av[(size_t)(m * K + k)] * bv[(size_t)(r * K + k)]);
                        }
                        ASSERT_NEAR(got[m], want, 2e-5 * mag + 1e-6) << "row " << m << " of " << r;
                    }
                };
                std::vector<std::vector<float>> alone;
                for (int64_t r = 0; r < N; ++r) {
                    alone.push_back(product(r, 1));
                    near_reference(alone.back().data(), r);
                }
                for (int64_t n = 2; n <= N; ++n) {
                    const int64_t first = (N - n) / 2;
                    const std::vector<float> got = product(first, n);
                    for (int64_t i = 0; i < n; ++i) {
                        SCOPED_TRACE("activation row " + std::to_string(first + i) + " among " + std::to_string(n));
                        if (!ggml_cpu::mul_mat_streams(c.type, n)) {
                            near_reference(got.data() + i * M, first + i);
                            continue;
                        }
                        ASSERT_EQ(std::vector<float>(got.begin() + i * M, got.begin() + (i + 1) * M),
                                  alone[(size_t)(first + i)]);
                    }
                }
            }
        }
    }
    EXPECT_TRUE(ggml_cpu_set_kernel_set(start.c_str()));
}
