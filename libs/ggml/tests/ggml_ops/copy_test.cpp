// cpy, cont and cast: same type, f32 <-> f16, cont of any type from strided views, casts to f16.
#include "op_harness.h"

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

TEST(Cpy, TransposedViewIntoPaddedRowsOfAnotherShape) {
    // Destination rows break every 6 rows onto a new padded block, inside the source's blocks of rows.
    OpGraph g;
    ggml_tensor * view = ggml_transpose(g.ctx(), g.random(GGML_TYPE_F32, {37, 21, 3, 2}, 50.0f));
    ggml_tensor * big = g.random(GGML_TYPE_F32, {21, 7, 37, 1});
    ggml_tensor * dst = ggml_view_3d(g.ctx(), big, 21, 6, 37, big->nb[1], big->nb[2], 0);
    ggml_tensor * out = ggml_cpy(g.ctx(), view, dst);
    ASSERT_TRUE(g.compute(out));
    EXPECT_EQ(values(out), values(view));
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
