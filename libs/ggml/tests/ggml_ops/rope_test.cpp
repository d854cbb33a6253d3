// rope_ext: adjacent pairs and NeoX halves, partial rotation, frequency factors and scaling.
#include "op_harness.h"

using namespace ops_test;

namespace {

// Compares rotary position embedding with a double reference that rotates pairs of elements by an
// angle depending on position and pair, then checks which arguments are refused. Each case fills
// its input, positions and optional factors before the graph is computed, and the reference reads
// those same tensors. Two pairings are covered: neighbouring elements, and elements half the
// rotated length apart.
struct RopeCase {
    const char * what;
    Dims ne; // [hd, heads, T, B]
    int n_dims, mode;
    float base, freq_scale, attn_factor;
    bool factors, strided;
    bool run = false; // positions 0, 1, 2, ... rather than far apart
};

// Where n_dims is below the head size, the elements past it must come through unchanged.
const RopeCase ROPE_CASES[] = {
    {"adjacent pairs, full", {16, 3, 5, 1}, 16, 0, 10000.0f, 1.0f, 1.0f, false, false},
    {"adjacent pairs, partial", {20, 2, 4, 2}, 8, 0, 10000.0f, 1.0f, 1.0f, false, false},
    {"adjacent pairs, partial, a pair past the last four", {16, 2, 5, 1}, 10, 0, 10000.0f, 1.0f, 1.0f, false, false},
    {"NeoX halves, full", {32, 4, 6, 1}, 32, GGML_ROPE_TYPE_NEOX, 500000.0f, 1.0f, 1.0f, false, false},
    {"NeoX halves, partial, scaled", {24, 2, 3, 1}, 16, GGML_ROPE_TYPE_NEOX, 10000.0f, 0.25f, 1.5f, false, false},
    {"frequency factors", {16, 2, 4, 1}, 16, GGML_ROPE_TYPE_NEOX, 10000.0f, 1.0f, 1.0f, true, false},
    {"strided input", {16, 3, 4, 1}, 12, 0, 10000.0f, 1.0f, 1.0f, false, true},
    {"a long run of positions, partial", {36, 2, 300, 1}, 32, 0, 10000.0f, 1.0f, 1.0f, false, false, true},
    {"a long run of positions, NeoX, strided", {20, 2, 150, 1}, 16, GGML_ROPE_TYPE_NEOX, 10000.0f, 0.5f, 1.0f, true, true, true},
};

TEST(RopeExt, MatchesTheReference) {
    for (const RopeCase & c : ROPE_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * a = c.strided ? g.padded_rows(GGML_TYPE_F32, c.ne, 4) : g.random(GGML_TYPE_F32, c.ne);
        ggml_tensor * pos = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, c.ne[2]);
        // A run gives 5, 6, 7 and so on; otherwise the positions are 3, 40, 77 and so on.
        for (int64_t t = 0; t < c.ne[2]; ++t) {
            ((int32_t *)pos->data)[t] = (int32_t)(c.run ? t + 5 : t * 37 + 3); // a run, or far apart so angles wrap
        }
        ggml_tensor * ff = nullptr;
        if (c.factors) {
            // There is one factor per rotated pair, here 1, 1.5, 2 and upwards, so a factor
            // applied to the wrong pair changes the result.
            ff = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, c.n_dims / 2);
            for (int i = 0; i < c.n_dims / 2; ++i) {
                ((float *)ff->data)[i] = 1.0f + 0.5f * (float)i;
            }
        }
        ggml_tensor * out = ggml_rope_ext(g.ctx(), a, pos, ff, c.n_dims, c.mode, 4096, c.base, c.freq_scale, 0.0f,
                                          c.attn_factor, 32.0f, 1.0f);
        ASSERT_TRUE(g.compute(out));
        const int64_t half = c.n_dims / 2;
        expect_matches(
            out,
            [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                if (i0 >= c.n_dims) {
                    return at(a, i0, i1, i2, i3);
                }
                const bool neox = c.mode == GGML_ROPE_TYPE_NEOX;
                // With n_dims 16, NeoX element 11 is the second of pair 3, made of elements 3 and
                // 11. With adjacent pairs, element 7 is the second of pair 3, made of elements 6
                // and 7.
                const int64_t pair = neox ? i0 % half : i0 / 2;
                const bool first = neox ? i0 < half : i0 % 2 == 0;
                const int64_t j0 = neox ? pair : 2 * pair, j1 = neox ? pair + half : 2 * pair + 1;
                // For base 10000 and n_dims 16, pair 4 has frequency 10000^-0.5 = 0.01, so
                // position 40 turns it by 0.4 radians before scaling. A factor then divides the
                // angle.
                double theta = ((int32_t *)pos->data)[i2] * std::pow((double)c.base, -2.0 * pair / c.n_dims) *
                               c.freq_scale;
                if (ff) {
                    theta /= ((float *)ff->data)[pair];
                }
                const double x0 = at(a, j0, i1, i2, i3), x1 = at(a, j1, i1, i2, i3);
                // attn_factor scales both rotated elements, while those past n_dims returned above
                // without it.
                const double cs = std::cos(theta) * c.attn_factor, sn = std::sin(theta) * c.attn_factor;
                return first ? x0 * cs - x1 * sn : x0 * sn + x1 * cs;
            },
            2e-6, 2e-6);
    }
}

TEST(RopeExt, RefusesYarnOddDimsAndWrongPositions) {
    OpGraph g;
    ggml_tensor * a = g.random(GGML_TYPE_F32, {16, 2, 4, 1});
    ggml_tensor * pos = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, 4);
    auto rope = [&](ggml_tensor * p, int n_dims, float ext) {
        return ggml_rope_ext(g.ctx(), a, p, nullptr, n_dims, 0, 0, 10000.0f, 1.0f, ext, 1.0f, 32.0f, 1.0f);
    };
    // This valid call is the control: the refusals below each change one argument of it.
    EXPECT_NE(rope(pos, 16, 0.0f), nullptr);
    EXPECT_EQ(rope(pos, 16, 1.0f), nullptr) << "YaRN is not built";
    EXPECT_EQ(rope(pos, 7, 0.0f), nullptr);
    EXPECT_EQ(rope(pos, 18, 0.0f), nullptr) << "more rotated dims than the head has";
    // Three positions cannot serve the four steps in the input's third dimension.
    EXPECT_EQ(rope(ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, 3), 16, 0.0f), nullptr);
    // The count is right here, but positions must be I32.
    EXPECT_EQ(rope(ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 4), 16, 0.0f), nullptr);
}

} // namespace
