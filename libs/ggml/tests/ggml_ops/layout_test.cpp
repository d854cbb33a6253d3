// concat along every dim (f32, i32) and repeat / repeat_4d (f32, f16), including strided sources.
#include "op_harness.h"

using namespace ops_test;

namespace {

// Each element of the result is compared with the element of a or b it must come from, for two
// types and four join dimensions; shapes or types that cannot be joined must give a null tensor.
TEST(Concat, JoinsAlongEachDim) {
    for (enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_I32}) {
        for (int dim = 0; dim < 4; ++dim) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " dim " + std::to_string(dim));
            OpGraph g;
            Dims a_ne = {5, 4, 3, 2}, b_ne = a_ne;
            // The two sources may differ in size only along dim, so b keeps a's other sizes.
            b_ne[dim] = 2;
            ggml_tensor * a = g.random(type, a_ne, 100.0f);
            // Only the f32 runs take b from a transposed tensor; the i32 runs use a plain one.
            ggml_tensor * b = type == GGML_TYPE_F32 ? g.transposed(type, b_ne, 100.0f) : g.random(type, b_ne, 100.0f);
            ggml_tensor * out = ggml_concat(g.ctx(), a, b, dim);
            ASSERT_TRUE(g.compute(out));
            Dims want_ne = a_ne;
            want_ne[dim] += 2;
            ASSERT_TRUE(same_dims(out, want_ne));
            expect_matches(
                out,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    int64_t i[4] = {i0, i1, i2, i3};
                    if (i[dim] < a_ne[dim]) {
                        return at(a, i[0], i[1], i[2], i[3]);
                    }
                    // Past a's extent the index is rebased into b: with dim 0, a has 5 entries, so
                    // i0 = 6 reads b at 1.
                    i[dim] -= a_ne[dim];
                    return at(b, i[0], i[1], i[2], i[3]);
                },
                0.0);
        }
    }
    OpGraph g;
    // Sizes 4 and 3 differ in dimension 1, which is not the one being joined.
    EXPECT_EQ(ggml_concat(g.ctx(), g.random(GGML_TYPE_F32, {5, 4, 1, 1}), g.random(GGML_TYPE_F32, {5, 3, 1, 1}), 0),
              nullptr);
    // Here the shapes fit and only the types differ.
    EXPECT_EQ(ggml_concat(g.ctx(), g.random(GGML_TYPE_F32, {5, 4, 1, 1}), g.random(GGML_TYPE_I32, {5, 4, 1, 1}), 1),
              nullptr);
}

TEST(Repeat, TilesTheSourceOverTheTargetShape) {
    for (enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (bool strided : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (strided ? " transposed source" : ""));
            OpGraph g;
            const Dims a_ne = {3, 2, 1, 2};
            ggml_tensor * a = strided ? g.transposed(type, a_ne) : g.random(type, a_ne);
            // Only the sizes of this tensor matter: it stays f32 even when the source is f16, and
            // the result must keep the source's type.
            ggml_tensor * shape = ggml_new_tensor_4d(g.ctx(), GGML_TYPE_F32, 9, 4, 3, 2);
            ggml_tensor * r1 = ggml_repeat(g.ctx(), a, shape);
            // Each target size is a whole multiple of the source's: 6, 2, 2, 4 over 3, 2, 1, 2
            // gives 2, 1, 2 and 2 copies.
            ggml_tensor * r2 = ggml_repeat_4d(g.ctx(), a, 6, 2, 2, 4);
            ASSERT_TRUE(g.compute(r1));
            ASSERT_TRUE(g.compute(r2));
            EXPECT_EQ(r1->type, type);
            for (ggml_tensor * out : {r1, r2}) {
                expect_matches(
                    out,
                    [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        return at(a, i0 % a_ne[0], i1 % a_ne[1], i2 % a_ne[2], i3 % a_ne[3]);
                    },
                    0.0);
            }
            // 4 is not a multiple of 3, so no whole number of copies fits in dimension 0.
            EXPECT_EQ(ggml_repeat_4d(g.ctx(), a, 4, 2, 1, 2), nullptr);
        }
    }
}

} // namespace
