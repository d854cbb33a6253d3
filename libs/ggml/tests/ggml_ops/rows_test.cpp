// get_rows from every stored type into f32, and set_rows into f32, f16 and q8_0 with broadcast indices.
#include "op_harness.h"

using namespace ops_test;

namespace {

ggml_tensor * indices(OpGraph & g, Dims ne, int64_t range) {
    ggml_tensor * t = ggml_new_tensor(g.ctx(), GGML_TYPE_I32, 4, ne.data());
    std::uniform_int_distribution<int32_t> pick(0, (int32_t)range - 1);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        ((int32_t *)t->data)[i] = pick(g.rng());
    }
    return t;
}

const enum ggml_type GET_ROWS_TYPES[] = {GGML_TYPE_F32, GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0,
                                         GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

TEST(GetRows, GathersRowsOfEveryTypeAsF32) {
    for (enum ggml_type type : GET_ROWS_TYPES) {
        for (bool batched : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (batched ? " batched" : ""));
            OpGraph g;
            const int64_t n0 = ggml_blck_size(type) == 1 ? 40 : 256;
            const Dims a_ne = batched ? Dims{n0, 9, 2, 3} : Dims{n0, 9, 1, 1};
            ggml_tensor * a = g.padded_rows(type, a_ne, 1);
            ggml_tensor * idx = indices(g, {6, a_ne[2], a_ne[3], 1}, a_ne[1]);
            ggml_tensor * out = ggml_get_rows(g.ctx(), a, idx);
            ASSERT_TRUE(g.compute(out));
            ASSERT_EQ(out->type, GGML_TYPE_F32);
            ASSERT_TRUE(same_dims(out, {n0, 6, a_ne[2], a_ne[3]}));
            const std::vector<double> av = values(a);
            expect_matches(
                out,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    const int64_t row = (int64_t)at(idx, i1, i2, i3);
                    return av[(size_t)(((i3 * a_ne[2] + i2) * a_ne[1] + row) * n0 + i0)];
                },
                0.0);
        }
    }
}

TEST(GetRows, AnIndexOutsideTheTableGivesAZeroRow) {
    OpGraph g;
    ggml_tensor * a = g.random(GGML_TYPE_F32, {4, 3, 1, 1});
    ggml_tensor * idx = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, 3);
    const int32_t rows[3] = {2, 3, -1};
    std::copy(rows, rows + 3, (int32_t *)idx->data);
    ggml_tensor * out = ggml_get_rows(g.ctx(), a, idx);
    ASSERT_TRUE(g.compute(out));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(at(out, i, 0), at(a, i, 2));
        EXPECT_EQ(at(out, i, 1), 0.0);
        EXPECT_EQ(at(out, i, 2), 0.0);
    }
}

TEST(SetRows, WritesRowsQuantisingOnWriteAndReturnsAViewOfTheDestination) {
    for (enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        OpGraph g;
        const Dims dst_ne = {64, 10, 4, 2};
        ggml_tensor * dst = g.random(type, dst_ne);
        const std::vector<double> before = values(dst);
        ggml_tensor * src = g.random(GGML_TYPE_F32, {64, 3, 4, 2});
        // Distinct rows per (dim 2 mod 2, dim 3), broadcast over the source's dims 2 and 3.
        ggml_tensor * idx = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_I32, 3, 2, 1);
        const int32_t rows[6] = {7, 0, 9, 2, 5, 3};
        std::copy(rows, rows + 6, (int32_t *)idx->data);
        ggml_tensor * out = ggml_set_rows(g.ctx(), dst, src, idx);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->view_src, dst);
        ASSERT_TRUE(g.compute(out));
        // f16 rows hold the source rounded to nearest even, to the bit.
        const double tol = type == GGML_TYPE_Q8_0 ? 1.0 / 127.0 : 0.0;
        expect_matches(
            dst,
            [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                for (int64_t s = 0; s < 3; ++s) {
                    if (rows[(i2 % 2) * 3 + s] == i1) {
                        const double x = at(src, i0, s, i2, i3);
                        return type == GGML_TYPE_F16 ? (double)ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)x)) : x;
                    }
                }
                return before[(size_t)(((i3 * dst_ne[2] + i2) * dst_ne[1] + i1) * dst_ne[0] + i0)];
            },
            tol);
    }
}

} // namespace
