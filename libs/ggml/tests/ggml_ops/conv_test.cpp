// conv_1d and conv_2d (im2col + product) and the direct depthwise conv_2d, as cross-correlations.
#include "op_harness.h"

using namespace ops_test;

namespace {

// The kernel is laid out as [K, IC, OC] and the input as [L, IC, N], with s, p and d as stride,
// padding per side and dilation.
struct Conv1dCase {
    const char * what;
    int64_t K, IC, OC, L, N;
    int s, p, d;
    enum ggml_type kernel;
};

const Conv1dCase CONV1D_CASES[] = {
    {"whisper-like stem", 3, 8, 12, 30, 1, 1, 1, 1, GGML_TYPE_F32},
    {"stride 2, f16 kernel", 3, 6, 10, 21, 1, 2, 1, 1, GGML_TYPE_F16},
    {"dilated, batched", 4, 3, 5, 17, 3, 1, 2, 2, GGML_TYPE_F32},
    {"padding wider than the kernel, long rows", 2, 3, 4, 40, 1, 1, 3, 1, GGML_TYPE_F32},
};

// Counts the positions where a dilated kernel, spanning d * (k - 1) + 1 elements, fits in the
// input padded on both sides. The division drops a last incomplete step: 12 wide, kernel 3, stride
// 2, padding 1 gives 11 / 2 + 1 = 6. The padded input must be at least as long as the span.
int64_t out_size(int64_t in, int64_t k, int s, int p, int d) {
    return (in + 2 * p - d * (k - 1) - 1) / s + 1;
}

TEST(Conv1d, MatchesTheCrossCorrelation) {
    for (const Conv1dCase & c : CONV1D_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * w = g.random(c.kernel, {c.K, c.IC, c.OC, 1});
        ggml_tensor * x = g.random(GGML_TYPE_F32, {c.L, c.IC, c.N, 1});
        ggml_tensor * out = ggml_conv_1d(g.ctx(), w, x, c.s, c.p, c.d);
        ASSERT_TRUE(g.compute(out));
        const int64_t ol = out_size(c.L, c.K, c.s, c.p, c.d);
        ASSERT_TRUE(same_dims(out, {ol, c.OC, c.N, 1}));
        // An f16 kernel takes f16 columns, so the input is rounded to f16 too.
        const bool f16 = c.kernel == GGML_TYPE_F16;
        // The expected value is recomputed from the definition for each output element, reading
        // the kernel and input tensors back, so a kernel stored as f16 is already rounded here.
        expect_matches(
            out,
            [&](int64_t o, int64_t oc, int64_t n, int64_t) {
                double sum = 0;
                for (int64_t ic = 0; ic < c.IC; ++ic) {
                    for (int64_t k = 0; k < c.K; ++k) {
                        // Tap k of output o, counted from the unpadded start. In the dilated case
                        // (padding 2, dilation 2), output 0 has its taps at -2, 0, 2 and 4. The
                        // kernel is not flipped.
                        const int64_t i = o * c.s + k * c.d - c.p;
                        // Skipping a tap outside the input equals reading a zero from the padding.
                        // With kernel 2 and padding 3, output 0 has taps at -3 and -2 only, so its
                        // expected value is exactly 0.
                        if (i >= 0 && i < c.L) {
                            const double xv = at(x, i, ic, n);
                            sum += at(w, k, ic, oc) * (f16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)xv)) : xv);
                        }
                    }
                }
                return sum;
            },
            1e-5, 1e-5);
    }
    OpGraph g;
    // Channels match and the kernel fits, so the stride is the only reason to refuse. The refusal
    // has to come while the op is built, as a stride of 0 leaves no output size to compute.
    EXPECT_EQ(ggml_conv_1d(g.ctx(), g.random(GGML_TYPE_F32, {3, 2, 4, 1}), g.random(GGML_TYPE_F32, {9, 2, 1, 1}), 0,
                           0, 1),
              nullptr)
        << "stride 0";
}

// Suffix 0 belongs to the width (dim 0) and suffix 1 to the height (dim 1). The depthwise test
// reuses this struct but reads neither IC nor OC, taking its channel count from a constant of its
// own.
struct Conv2dCase {
    const char * what;
    int64_t KW, KH, IC, OC, W, H, N;
    int s0, s1, p0, p1, d0, d1;
};

// The strided and dilated cases differ between the axes in kernel size and padding, so swapping
// width and height arguments changes the result.
const Conv2dCase CONV2D_CASES[] = {
    {"3x3 same padding", 3, 3, 2, 4, 9, 7, 1, 1, 1, 1, 1, 1, 1},
    {"strided, batched", 3, 2, 3, 5, 11, 8, 2, 2, 1, 1, 0, 1, 1},
    {"dilated", 2, 3, 1, 2, 10, 10, 1, 1, 2, 0, 2, 2, 1},
};

TEST(Conv2d, MatchesTheCrossCorrelation) {
    for (const Conv2dCase & c : CONV2D_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * w = g.random(GGML_TYPE_F32, {c.KW, c.KH, c.IC, c.OC});
        ggml_tensor * x = g.random(GGML_TYPE_F32, {c.W, c.H, c.IC, c.N});
        ggml_tensor * out = ggml_conv_2d(g.ctx(), w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ASSERT_TRUE(g.compute(out));
        // Each axis has its own size: the strided case turns 11 x 8 into 6 x 4, and the dilated
        // one 10 x 10 into 12 x 6.
        ASSERT_TRUE(same_dims(out, {out_size(c.W, c.KW, c.s0, c.p0, c.d0), out_size(c.H, c.KH, c.s1, c.p1, c.d1), c.OC,
                                    c.N}));
        expect_matches(
            out,
            [&](int64_t ox, int64_t oy, int64_t oc, int64_t n) {
                double sum = 0;
                for (int64_t ic = 0; ic < c.IC; ++ic) {
                    for (int64_t ky = 0; ky < c.KH; ++ky) {
                        for (int64_t kx = 0; kx < c.KW; ++kx) {
                            const int64_t ix = ox * c.s0 + kx * c.d0 - c.p0, iy = oy * c.s1 + ky * c.d1 - c.p1;
                            // A tap counts only if it is inside on both axes; one outside on
                            // either falls on zero padding.
                            if (ix >= 0 && ix < c.W && iy >= 0 && iy < c.H) {
                                sum += at(w, kx, ky, ic, oc) * at(x, ix, iy, ic, n);
                            }
                        }
                    }
                }
                return sum;
            },
            1e-5, 1e-5);
    }
}

// Pairs each case with false, then true, for the plain and the channels-adjacent run. The cases
// are copied, so the result does not depend on the array's lifetime.
template <size_t N> std::vector<std::pair<Conv2dCase, bool>> cases_in_both_layouts(const Conv2dCase (&cases)[N]) {
    std::vector<std::pair<Conv2dCase, bool>> out;
    for (const Conv2dCase & c : cases) {
        out.push_back({c, false});
        out.push_back({c, true});
    }
    return out;
}

TEST(Conv2dDwDirect, MatchesTheDepthwiseCrossCorrelation) {
    const Conv2dCase cases[] = {
        {"time-only depthwise, same padding", 31, 1, 1, 0, 50, 1, 1, 1, 1, 15, 0, 1, 1},
        // Most taps reach only the padding: rows of a few frames each under a long filter.
        {"same padding over rows shorter than the filter", 31, 1, 1, 0, 2, 16, 1, 1, 1, 15, 0, 1, 1},
        {"dilated same padding over a narrow map", 5, 5, 1, 0, 3, 4, 2, 1, 1, 4, 4, 2, 2},
        {"3x3 strided, f16 kernel", 3, 3, 1, 0, 12, 9, 2, 2, 2, 1, 1, 1, 1},
        // A subsampling's halving over rows long enough to split four pairs at a time, odd and even widths.
        {"3x3 halving, same padding, odd width", 3, 3, 1, 0, 41, 10, 1, 2, 2, 1, 1, 1, 1},
        {"3x3 halving, no padding", 3, 3, 1, 0, 40, 9, 1, 2, 2, 0, 0, 1, 1},
        {"strides 3 by 2, dilated and padded", 3, 3, 1, 0, 26, 11, 1, 3, 2, 2, 1, 2, 1},
        {"dilated", 3, 2, 1, 0, 11, 7, 1, 1, 1, 2, 0, 2, 3},
        {"7x7 same padding over a short feature map", 7, 7, 1, 0, 19, 16, 1, 1, 1, 3, 3, 1, 1},
        {"causal time filter over a long row", 20, 1, 1, 0, 119, 1, 1, 1, 1, 0, 0, 1, 1},
        {"causal time filter, fewer outputs than taps", 20, 2, 1, 0, 22, 3, 1, 1, 1, 0, 0, 1, 1},
    };
    // Each case also with the channels of a pixel adjacent (a permuted [C, W, H, N] view) through the
    // channels form, whose result is laid out alike.
    for (const auto & [c, channels_adjacent] : cases_in_both_layouts(cases)) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(channels_adjacent);
        OpGraph g;
        const int64_t C = 5;
        // The kernel type comes from the case's description: one that contains "f16" gets an f16
        // kernel, so rewording it can change what is tested.
        const enum ggml_type kt = std::string(c.what).find("f16") != std::string::npos ? GGML_TYPE_F16 : GGML_TYPE_F32;
        // Depthwise: one KW x KH filter per channel, hence 1 in dim 2 and C in dim 3.
        ggml_tensor * w = g.random(kt, {c.KW, c.KH, 1, C});
        ggml_tensor * x = g.padded_rows(GGML_TYPE_F32, {c.W, c.H, C, c.N}, 3);
        if (channels_adjacent) {
            // Channels 1..C of wider pixels, as a column window of a fused projection lies.
            ggml_tensor * wide = g.random(GGML_TYPE_F32, {C + 2, c.W, c.H, c.N});
            // The view starts one float in and keeps the strides of the wide tensor, so pixels
            // stay C + 2 = 7 floats apart while 5 channels are used. The permutation then moves
            // channels to dim 2, giving [W, H, C, N] with a dim 2 stride of one float. The
            // reference can thus index x alike in both layouts.
            x = ggml_permute(g.ctx(), ggml_view_4d(g.ctx(), wide, C, c.W, c.H, c.N, wide->nb[1], wide->nb[2], wide->nb[3], sizeof(float)),
                             2, 0, 1, 3);
        }
        auto conv = channels_adjacent ? ggml_conv_2d_dw_direct_channels : ggml_conv_2d_dw_direct;
        ggml_tensor * out = conv(g.ctx(), w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        ASSERT_TRUE(g.compute(out));
        // A dim 2 stride of one float means the channels of a pixel lie side by side, which only
        // the channels form should produce.
        EXPECT_EQ(out->nb[2] == sizeof(float), channels_adjacent);
        if (channels_adjacent) {
            // The plain form of the same input: a result in rows, and away from the unpadded unit-stride
            // rows (whose kernels sum in another order) the same bits.
            ggml_tensor * rows = ggml_conv_2d_dw_direct(g.ctx(), w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
            ASSERT_TRUE(g.compute(rows));
            EXPECT_EQ(rows->nb[0], sizeof(float));
            // A count of 0 skips the exact comparison for the two causal cases, the ones with unit
            // stride and no padding along the width. They are still held to the reference within
            // tolerance below.
            const int64_t n = c.s0 == 1 && c.p0 == 0 ? 0 : ggml_nelements(out);
            for (int64_t i = 0; i < n; ++i) {
                // Splits a flat index with dim 0 fastest. For a 6 x 5 output with 5 channels, i =
                // 100 gives i0 = 4, i1 = 1, i2 = 3, i3 = 0.
                const int64_t i0 = i % out->ne[0], i1 = i / out->ne[0] % out->ne[1], i2 = i / (out->ne[0] * out->ne[1]) % C,
                              i3 = i / (out->ne[0] * out->ne[1] * C);
                ASSERT_EQ(at(out, i0, i1, i2, i3), at(rows, i0, i1, i2, i3)) << i;
            }
        }
        ASSERT_TRUE(same_dims(out, {out_size(c.W, c.KW, c.s0, c.p0, c.d0), out_size(c.H, c.KH, c.s1, c.p1, c.d1), C,
                                    c.N}));
        expect_matches(
            out,
            [&](int64_t ox, int64_t oy, int64_t ch, int64_t n) {
                double sum = 0;
                for (int64_t ky = 0; ky < c.KH; ++ky) {
                    for (int64_t kx = 0; kx < c.KW; ++kx) {
                        const int64_t ix = ox * c.s0 + kx * c.d0 - c.p0, iy = oy * c.s1 + ky * c.d1 - c.p1;
                        if (ix >= 0 && ix < c.W && iy >= 0 && iy < c.H) {
                            // No sum over channels: output channel ch sees only input channel ch
                            // and its own filter. With 31 taps, padding 15 and a row of 2, output
                            // 0 uses just taps 15 and 16.
                            sum += at(w, kx, ky, 0, ch) * at(x, ix, iy, ch, n);
                        }
                    }
                }
                return sum;
            },
            1e-5, 1e-5);
    }
    OpGraph g;
    // Only the width stride of 0 is invalid here.
    EXPECT_EQ(ggml_conv_2d_dw_direct(g.ctx(), g.random(GGML_TYPE_F32, {3, 3, 1, 4}), g.random(GGML_TYPE_F32, {8, 8, 4, 1}),
                                     0, 1, 1, 1, 1, 1),
              nullptr);
    // The strides, padding and shapes are valid, but this input is stored channel after channel,
    // not with a pixel's channels adjacent, and the channels form refuses that layout.
    EXPECT_EQ(ggml_conv_2d_dw_direct_channels(g.ctx(), g.random(GGML_TYPE_F32, {3, 3, 1, 4}),
                                              g.random(GGML_TYPE_F32, {8, 8, 4, 1}), 1, 1, 1, 1, 1, 1),
              nullptr);
}

} // namespace
