// mean over rows, and argmax_first: first index of the maximum, NaN never wins.
#include "op_harness.h"

using namespace ops_test;

namespace {

// Checks two reductions that give one value per row: the mean, against a double sum over packed
// and transposed inputs, and the index of the first maximum, against hand-written rows and a plain
// scan. Each result is read only after its graph has been computed successfully.
TEST(Mean, AveragesEachRowOfPackedAndStridedInputs) {
    for (bool strided : {false, true}) {
        SCOPED_TRACE(strided ? "transposed view" : "packed");
        OpGraph g;
        const Dims ne = {11, 5, 3, 2};
        ggml_tensor * a = strided ? g.transposed(GGML_TYPE_F32, ne) : g.random(GGML_TYPE_F32, ne);
        ggml_tensor * out = ggml_mean(g.ctx(), a);
        ASSERT_TRUE(g.compute(out));
        // The comparison below walks the output's own dimensions, so a wrong shape has to be
        // caught first.
        ASSERT_TRUE(same_dims(out, {1, 5, 3, 2}));
        expect_matches(
            out,
            [&](int64_t, int64_t i1, int64_t i2, int64_t i3) {
                double s = 0;
                for (int64_t i = 0; i < ne[0]; ++i) {
                    s += at(a, i, i1, i2, i3);
                }
                return s / (double)ne[0];
            },
            1e-6);
    }
}

struct ArgmaxCase {
    const char * what;
    std::vector<float> row;
    int32_t want;
};

TEST(ArgmaxFirst, PicksTheFirstMaximumAndNeverNaN) {
    const float nan = NAN, inf = INFINITY;
    // Each row needs exactly four values, because rows are copied to offset 4 * r of a tensor four
    // wide. Rows with no value above the rest, such as all NaN, expect index 0.
    const ArgmaxCase cases[] = {
        {"unique maximum", {1, 5, 2, -3}, 1},
        {"ties give the first", {4, 7, 7, 7}, 1},
        {"NaN before the maximum", {nan, 1, 3, 2}, 2},
        {"NaN after the maximum", {0, 9, nan, 8}, 1},
        {"all NaN", {nan, nan, nan, nan}, 0},
        {"negative infinity only", {-inf, -inf, -inf, -inf}, 0},
        {"infinity wins", {1e30f, inf, 2, inf}, 1},
    };
    OpGraph g;
    const int64_t n = sizeof(cases) / sizeof(cases[0]);
    ggml_tensor * a = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 4, n);
    for (int64_t r = 0; r < n; ++r) {
        std::copy(cases[r].row.begin(), cases[r].row.end(), (float *)a->data + 4 * r);
    }
    ggml_tensor * out = ggml_argmax_first(g.ctx(), a);
    ASSERT_TRUE(g.compute(out));
    ASSERT_EQ(out->type, GGML_TYPE_I32);
    for (int64_t r = 0; r < n; ++r) {
        EXPECT_EQ(((int32_t *)out->data)[r], cases[r].want) << cases[r].what;
    }
}

TEST(ArgmaxFirst, MatchesAScanOnRandomRowsAndRefusesThreeDims) {
    OpGraph g;
    ggml_tensor * a = g.random(GGML_TYPE_F32, {37, 9, 1, 1});
    ggml_tensor * out = ggml_argmax_first(g.ctx(), a);
    ASSERT_TRUE(g.compute(out));
    expect_matches(
        out,
        [&](int64_t i0, int64_t, int64_t, int64_t) {
            // The output has one index per input row, so i0 here is the row number. The strict
            // comparison keeps the earlier index on a tie.
            int64_t best = 0;
            for (int64_t i = 1; i < 37; ++i) {
                best = at(a, i, i0) > at(a, best, i0) ? i : best;
            }
            return (double)best;
        },
        0.0);
    // A third dimension above 1 is refused at build time.
    EXPECT_EQ(ggml_argmax_first(g.ctx(), g.random(GGML_TYPE_F32, {4, 2, 2, 1})), nullptr);
}

} // namespace
