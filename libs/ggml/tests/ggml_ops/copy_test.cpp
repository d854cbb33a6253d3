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

TEST(Cont, TransposedSixteenBitViewsKeepEveryBitPattern) {
    // Every 16-bit pattern (NaNs with payloads, infinities, denormals, -0) in 263 x 251 elements: partial
    // 8 x 8 blocks on both sides, moved without a trip through float.
    for (enum ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16}) {
        SCOPED_TRACE(ggml_type_name(type));
        OpGraph g;
        ggml_tensor * a = ggml_new_tensor_2d(g.ctx(), type, 263, 251);
        auto * bits = (uint16_t *)a->data;
        for (int64_t i = 0; i < ggml_nelements(a); ++i) {
            bits[i] = (uint16_t)(i * 40503);
        }
        ggml_tensor * out = ggml_cont(g.ctx(), ggml_transpose(g.ctx(), a));
        ASSERT_TRUE(g.compute(out));
        const auto * got = (const uint16_t *)out->data;
        for (int64_t i1 = 0; i1 < 263; ++i1) {
            for (int64_t i0 = 0; i0 < 251; ++i0) {
                ASSERT_EQ(got[i1 * 251 + i0], bits[i0 * 263 + i1]) << "at " << i0 << ", " << i1;
            }
        }
    }
}

// Float bits of f16 values in element order (i * 40503 walks all 65536 patterns) moved off the f16 grid by
// low bits of the float: exact halves, ties to even, just below and above a tie, and other fractions; NaNs
// and infinities get payloads. Every f32 -> f16 rounding case, with overflow to infinity and subnormals.
std::vector<uint32_t> off_grid_f32_bits(int64_t n) {
    const uint32_t low[] = {0x0000, 0x1000, 0x0fff, 0x1001, 0x0001, 0x1fff, 0x0a5a};
    std::vector<uint32_t> bits((size_t)n);
    for (int64_t i = 0; i < n; ++i) {
        const float f = ggml_fp16_to_fp32((ggml_fp16_t)(i * 40503));
        uint32_t u;
        std::memcpy(&u, &f, sizeof(u));
        bits[(size_t)i] = u + low[(i / 3) % 7];
    }
    return bits;
}

uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

TEST(Cpy, TransposedViewsConvertEveryValueAsTheScalarConversion) {
    // 263 x 251 elements: partial 8 x 8 and 16 x 16 blocks on both sides, and partial blocks of rows.
    const int64_t ne0 = 263, ne1 = 251, n = ne0 * ne1;
    {
        SCOPED_TRACE("f16 to f32");
        OpGraph g;
        ggml_tensor * a = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F16, ne0, ne1);
        auto * bits = (ggml_fp16_t *)a->data;
        for (int64_t i = 0; i < n; ++i) {
            bits[i] = (ggml_fp16_t)(i * 40503);
        }
        ggml_tensor * out =
            ggml_cpy(g.ctx(), ggml_transpose(g.ctx(), a), ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, ne1, ne0));
        ASSERT_TRUE(g.compute(out));
        const auto * got = (const float *)out->data;
        for (int64_t i1 = 0; i1 < ne0; ++i1) {
            for (int64_t i0 = 0; i0 < ne1; ++i0) {
                // F16C quiets signalling NaNs, the portable conversion keeps them: the rest of the bits agree.
                const float want = ggml_fp16_to_fp32(bits[i0 * ne0 + i1]);
                const uint32_t quiet = std::isnan(want) ? 0x400000u : 0u;
                ASSERT_EQ(f32_bits(got[i1 * ne1 + i0]) | quiet, f32_bits(want) | quiet) << "at " << i0 << ", " << i1;
            }
        }
    }
    {
        SCOPED_TRACE("f32 to f16");
        OpGraph g;
        ggml_tensor * a = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, ne0, ne1);
        const std::vector<uint32_t> bits = off_grid_f32_bits(n);
        std::memcpy(a->data, bits.data(), bits.size() * sizeof(uint32_t));
        const auto * x = (const float *)a->data;
        ggml_tensor * out =
            ggml_cpy(g.ctx(), ggml_transpose(g.ctx(), a), ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F16, ne1, ne0));
        ASSERT_TRUE(g.compute(out));
        const auto * got = (const ggml_fp16_t *)out->data;
        for (int64_t i1 = 0; i1 < ne0; ++i1) {
            for (int64_t i0 = 0; i0 < ne1; ++i0) {
                ASSERT_EQ(got[i1 * ne1 + i0], ggml_fp32_to_fp16(x[i0 * ne0 + i1]))
                    << "at " << i0 << ", " << i1 << " from bits " << std::hex << bits[(size_t)(i0 * ne0 + i1)];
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
