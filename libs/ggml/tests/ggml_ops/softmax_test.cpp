// soft_max and soft_max_ext: scale, f32/f16 masks with padded rows and modulo broadcast, ALiBi slopes.
#include "op_harness.h"

using namespace ops_test;

namespace {

double softmax_alibi_slope(double max_bias, int64_t h, int64_t n_head) {
    if (max_bias <= 0) {
        return 1.0;
    }
    const int64_t n_log2 = (int64_t)1 << (int64_t)std::floor(std::log2((double)n_head));
    const double m0 = std::pow(2.0, -max_bias / (double)n_log2);
    const double m1 = std::pow(2.0, -(max_bias / 2.0) / (double)n_log2);
    return h < n_log2 ? std::pow(m0, (double)(h + 1)) : std::pow(m1, (double)(2 * (h - n_log2) + 1));
}

struct SoftmaxCase {
    const char * what;
    Dims a;
    bool has_mask;
    enum ggml_type mask_type;
    Dims mask;
    float scale, max_bias;
    bool transposed; // scores read through a transposed view
};

const SoftmaxCase SOFTMAX_CASES[] = {
    {"plain", {37, 6, 2, 1}, false, GGML_TYPE_F32, {}, 1.0f, 0.0f, false},
    {"scaled", {16, 3, 1, 2}, false, GGML_TYPE_F32, {}, 0.125f, 0.0f, false},
    {"f32 mask with padded rows", {20, 5, 3, 1}, true, GGML_TYPE_F32, {20, 8, 1, 1}, 0.5f, 0.0f, false},
    {"f16 mask broadcast over heads", {33, 4, 4, 2}, true, GGML_TYPE_F16, {33, 4, 1, 2}, 1.0f, 0.0f, false},
    {"f16 mask per head", {9, 3, 4, 1}, true, GGML_TYPE_F16, {9, 3, 2, 1}, 1.0f, 0.0f, false},
    {"ALiBi over five heads", {12, 4, 5, 1}, true, GGML_TYPE_F32, {12, 4, 1, 1}, 0.7f, 8.0f, false},
    {"scaled transposed view with an f32 mask", {24, 5, 3, 1}, true, GGML_TYPE_F32, {24, 5, 1, 1}, 0.25f, 0.0f, true},
};

TEST(SoftMax, MatchesTheReferenceWithMasksAndSlopes) {
    for (const SoftmaxCase & c : SOFTMAX_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * a = c.transposed ? g.transposed(GGML_TYPE_F32, c.a, 4.0f) : g.random(GGML_TYPE_F32, c.a, 4.0f);
        ggml_tensor * mask = c.has_mask ? g.random(c.mask_type, c.mask, 3.0f) : nullptr;
        if (mask) {
            // A few masked positions, never a whole row.
            for (int64_t r = 0; r < ggml_nrows(mask); ++r) {
                const int64_t col = 1 + r % (c.mask[0] - 1);
                char * p = (char *)mask->data + r * mask->nb[1] + col * mask->nb[0];
                if (c.mask_type == GGML_TYPE_F16) {
                    *(ggml_fp16_t *)p = ggml_fp32_to_fp16(-INFINITY);
                } else {
                    *(float *)p = -INFINITY;
                }
            }
        }
        ggml_tensor * out = c.has_mask || c.scale != 1.0f ? ggml_soft_max_ext(g.ctx(), a, mask, c.scale, c.max_bias)
                                                          : ggml_soft_max(g.ctx(), a);
        ASSERT_TRUE(g.compute(out));
        expect_matches(
            out,
            [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                const double slope = softmax_alibi_slope(c.max_bias, i2, c.a[2]);
                auto logit = [&](int64_t i) {
                    double v = at(a, i, i1, i2, i3) * (double)c.scale;
                    if (mask) {
                        v += slope * at(mask, i, i1, i2 % c.mask[2], i3 % c.mask[3]);
                    }
                    return v;
                };
                double max = -INFINITY, sum = 0;
                for (int64_t i = 0; i < c.a[0]; ++i) {
                    max = std::max(max, logit(i));
                }
                for (int64_t i = 0; i < c.a[0]; ++i) {
                    sum += std::exp(logit(i) - max);
                }
                return std::exp(logit(i0) - max) / sum;
            },
            1e-6, 1e-5);
    }
}

TEST(SoftMax, ALogitFarAboveTheRestWinsWhereverItLies) {
    // Row r peaks at position r, 384 above the rest: a maximum that misses a lane, a block of lanes or the
    // tail would leave exp an argument past its range. 37 positions cover every way a row is split.
    constexpr int64_t N = 37;
    OpGraph g;
    ggml_tensor * a = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, N, N);
    for (int64_t r = 0; r < N; ++r) {
        for (int64_t i = 0; i < N; ++i) {
            ((float *)a->data)[r * N + i] = i == r ? 3.0f : -3.0f;
        }
    }
    ggml_tensor * out = ggml_soft_max_ext(g.ctx(), a, nullptr, 64.0f, 0.0f);
    ASSERT_TRUE(g.compute(out));
    expect_matches(out, [](int64_t i0, int64_t i1, int64_t, int64_t) { return i0 == i1 ? 1.0 : 0.0; }, 1e-30);
}

TEST(SoftMax, AFullyMaskedRowGivesZerosAndBadMasksAreRefused) {
    OpGraph g;
    ggml_tensor * a = g.random(GGML_TYPE_F32, {5, 2, 1, 1});
    ggml_tensor * mask = g.random(GGML_TYPE_F32, {5, 2, 1, 1});
    std::fill((float *)mask->data, (float *)mask->data + 5, -INFINITY);
    ggml_tensor * out = ggml_soft_max_ext(g.ctx(), a, mask, 1.0f, 0.0f);
    ASSERT_TRUE(g.compute(out));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(at(out, i, 0), 0.0);
    }
    EXPECT_NEAR(at(out, 0, 1) + at(out, 1, 1) + at(out, 2, 1) + at(out, 3, 1) + at(out, 4, 1), 1.0, 1e-6);
    EXPECT_EQ(ggml_soft_max_ext(g.ctx(), a, g.random(GGML_TYPE_F32, {5, 1, 1, 1}), 1.0f, 0.0f), nullptr)
        << "mask rows must cover the rows";
    EXPECT_EQ(ggml_soft_max_ext(g.ctx(), a, g.random(GGML_TYPE_F32, {4, 2, 1, 1}), 1.0f, 0.0f), nullptr);
    EXPECT_EQ(ggml_soft_max_ext(g.ctx(), a, nullptr, 1.0f, 8.0f), nullptr) << "ALiBi needs a mask";
}

// NaN scores mask nothing: a row of NaN, of NaN beside -inf scores, or with one NaN among finite scores
// comes out NaN throughout, however long the row (vector tails included); a row the mask hides whole
// gives zeros, NaN scores or not.
TEST(SoftMax, ARowWithANaNScoreIsNaNUnlessTheMaskHidesIt) {
    for (const int64_t n : {1, 7, 17, 33}) {
        SCOPED_TRACE(n);
        OpGraph g;
        ggml_tensor * a = g.random(GGML_TYPE_F32, {n, 4, 1, 1});
        ggml_tensor * mask = g.random(GGML_TYPE_F16, {n, 4, 1, 1});
        auto * x = (float *)a->data;
        auto * m = (ggml_fp16_t *)mask->data;
        for (int64_t i = 0; i < n; ++i) {
            x[i] = NAN; // row 0: NaN only
            x[n + i] = i == n / 2 ? NAN : -INFINITY; // row 1: NaN among -inf scores
            x[3 * n + i] = NAN; // row 3: NaN only, and hidden by the mask
            m[3 * n + i] = ggml_fp32_to_fp16(-INFINITY);
        }
        x[2 * n + n - 1] = NAN; // row 2: one NaN among finite scores
        for (ggml_tensor * with : {(ggml_tensor *)nullptr, mask}) {
            ggml_tensor * out = with ? ggml_soft_max_ext(g.ctx(), a, with, 1.0f, 0.0f) : ggml_soft_max(g.ctx(), a);
            ASSERT_TRUE(g.compute(out));
            expect_matches(
                out, [&](int64_t, int64_t i1, int64_t, int64_t) { return i1 == 3 && with ? 0.0 : (double)NAN; }, 0.0);
        }
    }
}

} // namespace
