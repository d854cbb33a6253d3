// cpy, cont and cast: same type, f32 <-> f16, cont of any type from strided views, casts to f16.
#include "op_harness.h"

#include <cmath>
#include <cstring>
#include <utility>

using namespace ops_test;

namespace {

TEST(Cont, PacksPermutedAndPaddedViewsOfEveryType) {
    const enum ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_I32, GGML_TYPE_Q8_0,
                                    GGML_TYPE_Q4_K};
    for (enum ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        OpGraph g;
        const bool blocked = ggml_blck_size(type) > 1;
        // Quantised rows can only move whole; plain types also through a full permutation.
        ggml_tensor * base = g.random(type, {blocked ? 256 : 6, 5, 4, 3}, 50.0f);
        ggml_tensor * view = blocked ? ggml_permute(g.ctx(), base, 0, 2, 1, 3) : ggml_permute(g.ctx(), base, 2, 0, 3, 1);
        ggml_tensor * out = ggml_cont(g.ctx(), view);
        ASSERT_TRUE(g.compute(out));
        ASSERT_TRUE(ggml_is_contiguous(out));
        ASSERT_TRUE(ggml_are_same_shape(out, view));
        const std::vector<double> got = values(out), want = values(view);
        EXPECT_EQ(got, want);
    }
}

TEST(Cont, PacksTransposedViewsAcrossBlockAndBatchEdges) {
    // 77 source columns: two full blocks of destination rows and a partial one in every batch, over 21
    // source rows (a partial 8 x 8 register block on both sides); 40 x 24 has no partial block at all.
    // Single source rows transpose to views whose elements already lie in order.
    for (const Dims & ne : {Dims{77, 21, 3, 2}, Dims{40, 24, 2, 1}, Dims{37, 1, 1, 1}, Dims{37, 1, 3, 1}}) {
        for (enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_I32}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " from " + std::to_string(ne[1]) + " rows");
            OpGraph g;
            ggml_tensor * view = ggml_transpose(g.ctx(), g.random(type, ne, 50.0f));
            ggml_tensor * out = ggml_cont(g.ctx(), view);
            ASSERT_TRUE(g.compute(out));
            EXPECT_EQ(values(out), values(view));
        }
    }
}

// Transposes of a 263 x 269 tensor: on one thread, whole tiles of destination rows (two of 128 rows from
// 32-bit sources, one of 256 from 16-bit ones) and a partial one, a tile of 256 columns and a partial one,
// and partial 8 x 8 and 16 x 16 blocks on both sides; three threads split the rows elsewhere.
constexpr int64_t NE0 = 263, NE1 = 269;
const int THREADS[] = {1, 3};

uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Bits of element i of a packed tensor of 16- or 32-bit elements.
uint32_t bits_at(const ggml_tensor * t, int64_t i) {
    return ggml_type_size(t->type) == 2 ? ((const uint16_t *)t->data)[i] : ((const uint32_t *)t->data)[i];
}

TEST(Cont, TransposedViewsKeepEveryBitPattern) {
    // Every 16-bit pattern (NaNs with payloads, infinities, denormals, -0), and 32-bit patterns spread
    // over every exponent, moved without a trip through float.
    for (enum ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_F32}) {
        for (int threads : THREADS) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " on " + std::to_string(threads) + " threads");
            OpGraph g;
            ggml_tensor * a = ggml_new_tensor_2d(g.ctx(), type, NE0, NE1);
            for (int64_t i = 0; i < ggml_nelements(a); ++i) {
                if (type == GGML_TYPE_F32) {
                    ((uint32_t *)a->data)[i] = (uint32_t)i * 2654435761u;
                } else {
                    ((uint16_t *)a->data)[i] = (uint16_t)(i * 40503);
                }
            }
            ggml_tensor * out = ggml_cont(g.ctx(), ggml_transpose(g.ctx(), a));
            ASSERT_TRUE(g.compute(out, threads));
            for (int64_t i1 = 0; i1 < NE0; ++i1) {
                for (int64_t i0 = 0; i0 < NE1; ++i0) {
                    ASSERT_EQ(bits_at(out, i1 * NE1 + i0), bits_at(a, i0 * NE0 + i1)) << "at " << i0 << ", " << i1;
                }
            }
        }
    }
}

// Float bits of f16 values in element order (i * 40503 walks all 65536 patterns) moved off the f16 grid by
// low bits of the float: exact halves, ties to even, just below and above a tie, and other fractions; NaNs
// and infinities get payloads. Every f32 -> f16 rounding case, with overflow to infinity and subnormals.
void fill_off_f16_grid(ggml_tensor * t) {
    const uint32_t low[] = {0x0000, 0x1000, 0x0fff, 0x1001, 0x0001, 0x1fff, 0x0a5a};
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        const uint32_t u = f32_bits(ggml_fp16_to_fp32((ggml_fp16_t)(i * 40503))) + low[(i / 3) % 7];
        std::memcpy((float *)t->data + i, &u, sizeof(u));
    }
}

TEST(Cpy, TransposedViewsConvertEveryValueAsTheScalarConversion) {
    const std::pair<enum ggml_type, enum ggml_type> pairs[] = {{GGML_TYPE_F16, GGML_TYPE_F32},
                                                               {GGML_TYPE_F32, GGML_TYPE_F16}};
    for (const auto & [from, to] : pairs) {
        for (int threads : THREADS) {
            SCOPED_TRACE(std::string(ggml_type_name(from)) + " to " + ggml_type_name(to) + " on " +
                         std::to_string(threads) + " threads");
            OpGraph g;
            ggml_tensor * a = ggml_new_tensor_2d(g.ctx(), from, NE0, NE1);
            if (from == GGML_TYPE_F16) {
                for (int64_t i = 0; i < ggml_nelements(a); ++i) {
                    ((ggml_fp16_t *)a->data)[i] = (ggml_fp16_t)(i * 40503);
                }
            } else {
                fill_off_f16_grid(a);
            }
            ggml_tensor * out =
                ggml_cpy(g.ctx(), ggml_transpose(g.ctx(), a), ggml_new_tensor_2d(g.ctx(), to, NE1, NE0));
            ASSERT_TRUE(g.compute(out, threads));
            for (int64_t i1 = 0; i1 < NE0; ++i1) {
                for (int64_t i0 = 0; i0 < NE1; ++i0) {
                    const int64_t i = i0 * NE0 + i1;
                    uint32_t want, got = bits_at(out, i1 * NE1 + i0), quiet = 0;
                    if (from == GGML_TYPE_F16) {
                        // F16C quiets signalling NaNs, the portable conversion keeps them: the rest agrees.
                        const float f = ggml_fp16_to_fp32(((const ggml_fp16_t *)a->data)[i]);
                        want = f32_bits(f);
                        quiet = std::isnan(f) ? 0x400000u : 0u;
                    } else {
                        want = ggml_fp32_to_fp16(((const float *)a->data)[i]);
                    }
                    ASSERT_EQ(got | quiet, want | quiet)
                        << "at " << i0 << ", " << i1 << " from bits " << std::hex << bits_at(a, i);
                }
            }
        }
    }
}

TEST(Cpy, TransposedViewIntoPaddedRowsOfAnotherShape) {
    // Destination rows break every 6 rows onto a new padded block, inside the source's blocks of rows;
    // converting copies round as one scalar conversion.
    const std::pair<enum ggml_type, enum ggml_type> pairs[] = {{GGML_TYPE_F32, GGML_TYPE_F32},
                                                               {GGML_TYPE_F16, GGML_TYPE_F16},
                                                               {GGML_TYPE_F16, GGML_TYPE_F32},
                                                               {GGML_TYPE_F32, GGML_TYPE_F16}};
    for (const auto & [from, to] : pairs) {
        SCOPED_TRACE(std::string(ggml_type_name(from)) + " to " + ggml_type_name(to));
        OpGraph g;
        ggml_tensor * view = ggml_transpose(g.ctx(), g.random(from, {37, 21, 3, 2}, 50.0f));
        ggml_tensor * big = g.random(to, {21, 7, 37, 1});
        ggml_tensor * dst = ggml_view_3d(g.ctx(), big, 21, 6, 37, big->nb[1], big->nb[2], 0);
        ggml_tensor * out = ggml_cpy(g.ctx(), view, dst);
        ASSERT_TRUE(g.compute(out));
        std::vector<double> want = values(view);
        if (to == GGML_TYPE_F16) {
            for (double & v : want) {
                v = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)v));
            }
        }
        EXPECT_EQ(values(out), want);
    }
}

struct CopyCase {
    const char * what;
    enum ggml_type from, to;
    bool strided;
    double tol;
};

const CopyCase COPY_CASES[] = {
    {"f32 to f32 transposed", GGML_TYPE_F32, GGML_TYPE_F32, true, 0.0},
    {"f32 to f16", GGML_TYPE_F32, GGML_TYPE_F16, false, 1e-3},
    {"f16 to f32 transposed", GGML_TYPE_F16, GGML_TYPE_F32, true, 0.0},
    {"f32 to f16 transposed", GGML_TYPE_F32, GGML_TYPE_F16, true, 1e-3},
};

TEST(Cpy, ConvertsIntoTheDestinationInElementOrder) {
    for (const CopyCase & c : COPY_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        const Dims ne = {7, 6, 3, 1};
        ggml_tensor * src = c.strided ? g.transposed(c.from, ne) : g.random(c.from, ne);
        ggml_tensor * dst = ggml_new_tensor_4d(g.ctx(), c.to, 7, 18, 1, 1);
        ggml_tensor * out = ggml_cpy(g.ctx(), src, dst);
        ASSERT_TRUE(g.compute(out));
        const std::vector<double> want = values(src);
        expect_matches(
            dst, [&](int64_t i0, int64_t i1, int64_t, int64_t) { return want[(size_t)(i1 * 7 + i0)]; }, c.tol);
    }
}

TEST(Cast, ConvertsFloatAndQuantisedTensorsToF16) {
    for (enum ggml_type from : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
        SCOPED_TRACE(ggml_type_name(from));
        OpGraph g;
        ggml_tensor * a = g.random(from, {256, 3, 2, 1}, 4.0f);
        ggml_tensor * out = ggml_cast(g.ctx(), a, GGML_TYPE_F16);
        ASSERT_TRUE(g.compute(out));
        ASSERT_EQ(out->type, GGML_TYPE_F16);
        const std::vector<double> want = values(a);
        expect_matches(
            out,
            [&](int64_t i0, int64_t i1, int64_t i2, int64_t) { return want[(size_t)((i2 * 3 + i1) * 256 + i0)]; },
            0.0, 1.0 / 1024);
    }
}

} // namespace
