// Convolution blocks, attention wrappers and the relative-position block against double-precision
// references computed here.
#include <gtest/gtest.h>

#include <cmath>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/attention.h"
#include "ggml_runtime/checked_ops/blocks.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "graph_fixture.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;

// Builds small graphs from repeatable pseudo-random inputs, computes them on a CPU or simulated
// GPU runner and compares the output with plain loops in double precision. Inputs gathers tensors
// and their data while a graph is being built, then uploads everything just before computing. The
// attention tests share attention_reference, which takes the score as a callback, and RelPosCase
// sends the same data through either runner. Flat indices follow ggml order, with ne[0] running
// fastest.
std::vector<float> pseudo_random(size_t n, uint32_t seed, float scale = 1.0f) {
    std::vector<float> v(n);
    uint32_t s = seed;
    for (auto& x : v) {
        // Unsigned 32-bit arithmetic wraps by definition, so a seed gives the same sequence on
        // every platform.
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Divided by 2^24 they lie in [0, 1), which is then
        // stretched to [-scale, scale); s >> 8 = 2^23 gives 0.5 and so x = 0.
        x = scale * (static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
    }
    return v;
}

// Inputs created on a graph, uploaded after the whole graph is built.
struct Inputs {
    RunnerGraph& g;
    // Owns the values until compute() uploads them; a tensor returned by add() holds no data
    // before that.
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> pending;

    ggml_tensor* add(std::vector<float> values, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        ggml_tensor* t = value_of(runner_new_tensor_4d(g, GGML_TYPE_F32, ne0, ne1, ne2, ne3, "input")).tensor;
        pending.emplace_back(t, std::move(values));
        return t;
    }
    // Uploads every pending input and reads back the whole of out. The list is not cleared, so
    // each test calls this once per graph, after its last add().
    std::vector<float> compute(ggml_tensor* out) {
        for (auto& [t, v] : pending) EXPECT_TRUE(upload_f32_input(g, t, v, "input"));
        return value_of(compute_graph_output(g, out, static_cast<uint64_t>(ggml_nelements(out)))).values;
    }
};

void expect_close(const std::vector<float>& actual, const std::vector<double>& expected, double tolerance) {
    // ASSERT leaves only this helper, not the calling test, but it keeps the loop from indexing
    // past the shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

// This is the tanh approximation of GELU, not the erf form, whose values differ slightly.
double gelu(double x) { return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x))); }
double silu(double x) { return x / (1 + std::exp(-x)); }

TEST(Numerics, Conv1dBiasGelu) {
    const int K = 3, IC = 2, OC = 4, L = 11, s = 2, p = 1, d = 1;
    // Here (11 + 2 - 2 - 1) / 2 + 1 = 6 output positions.
    const int OL = (L + 2 * p - d * (K - 1) - 1) / s + 1;
    auto kv = pseudo_random(K * IC * OC, 1), iv = pseudo_random(L * IC, 2), bv = pseudo_random(OC, 3);
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g, {}};
    ggml_tensor* kernel = in.add(kv, K, IC, OC);
    ggml_tensor* input = in.add(iv, L, IC, 1);
    // Shape [1, OC] gives one bias per output channel, repeated along the length.
    ggml_tensor* bias = in.add(bv, 1, OC);
    auto out = conv_bias_activation(g, ConvKind::Conv1d, kernel, input, {.s0 = s, .p0 = p, .d0 = d}, bias, 0,
                                    {"conv", "bias", "gelu"});
    ASSERT_TRUE(out);
    std::vector<double> ref(OL * OC);
    for (int oc = 0; oc < OC; ++oc) {
        for (int ol = 0; ol < OL; ++ol) {
            double acc = bv[oc];
            for (int ic = 0; ic < IC; ++ic) {
                for (int k = 0; k < K; ++k) {
                    // The kernel is not flipped. Positions outside the input count as zero
                    // padding: ol = 0, k = 0 gives -1 and adds nothing.
                    int at = ol * s + k * d - p;
                    if (at >= 0 && at < L) acc += double(kv[(oc * IC + ic) * K + k]) * iv[ic * L + at];
                }
            }
            ref[oc * OL + ol] = gelu(acc);
        }
    }
    expect_close(in.compute(out->tensor), ref, 2e-3);
}

// A permutation that only moves a dimension of one element is used as it is; a real transposition
// is copied into order.
TEST(Numerics, ContiguousCopiesOnlyWhatIsOutOfOrder) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g, {}};
    // Created without Inputs because it never gets data: the test only looks at the tensor, and
    // the output computed below does not depend on it.
    ggml_tensor* heads = value_of(runner_new_tensor_4d(g, GGML_TYPE_F32, 4, 3, 1, 1, "heads")).tensor;
    // Swapping dimensions 1 and 2 turns [4, 3, 1] into [4, 1, 3]. The elements keep their order in
    // memory, so the check below expects the very same tensor back.
    ggml_tensor* one_token = value_of(checked_permute(g, heads, 0, 2, 1, 3)).tensor;
    EXPECT_EQ(value_of(checked_contiguous(g, one_token)).tensor, one_token);
    const std::vector<float> values = pseudo_random(24, 5);
    ggml_tensor* rows = in.add(values, 4, 3, 2);
    ggml_tensor* copied = value_of(checked_contiguous(g, value_of(checked_permute(g, rows, 1, 0, 2, 3)).tensor)).tensor;
    ASSERT_EQ(copied->op, GGML_OP_CONT);
    std::vector<double> transposed(24);
    for (int b = 0; b < 2; ++b) {
        for (int r = 0; r < 3; ++r) {
            // For b = 0, r = 1, c = 2 the value moves from index 6 to index 2 · 3 + 1 = 7.
            for (int c = 0; c < 4; ++c) transposed[(b * 4 + c) * 3 + r] = values[(b * 3 + r) * 4 + c];
        }
    }
    // Zero tolerance, since a copy must preserve each value exactly.
    expect_close(in.compute(copied), transposed, 0.0);
}

// Heads of a projection copied through a permuted view into the first rows of a padded head-major plane, as the
// Whisper cross-attention store is written: no contiguous copy of the source first.
TEST(Numerics, StridedCopyWritesAPermutedProjectionIntoPlaneRows) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g, {}};
    const std::vector<float> values = pseudo_random(24, 7);  // [head width 4, 2 heads, 3 frames]
    ggml_tensor* projection = in.add(values, 4, 2, 3);
    ggml_tensor* plane = in.add(std::vector<float>(4 * 5 * 2, 0.0f), 4, 5, 2);  // [4, 5 rows, 2 heads]
    // From [4, 2 heads, 3 frames] to [4, 3 frames, 2 heads], matching the shape of the view it is
    // copied into.
    ggml_tensor* by_head = value_of(checked_permute(g, projection, 0, 2, 1, 3)).tensor;
    // The view takes 3 of each head's 5 rows but keeps the plane's own strides, so head 1 starts
    // at float 20, not 12.
    ggml_tensor* rows = value_of(checked_view_3d(g, plane, 4, 3, 2, plane->nb[1], plane->nb[2], 0)).tensor;
    ggml_tensor* written = value_of(checked_copy_strided(g, by_head, rows)).tensor;
    ASSERT_EQ(written->op, GGML_OP_CPY);
    std::vector<double> want(24);
    for (int h = 0; h < 2; ++h) {
        for (int f = 0; f < 3; ++f) {
            // Head 1, frame 0 is read from float 4 and expected at float 12 once the result is
            // packed.
            for (int c = 0; c < 4; ++c) want[(h * 3 + f) * 4 + c] = values[(f * 2 + h) * 4 + c];
        }
    }
    // The copy's result keeps the plane's two spare rows between heads; checked_cont packs it into
    // 24 consecutive values before it is read.
    expect_close(in.compute(value_of(checked_cont(g, written)).tensor), want, 0.0);
}

TEST(Numerics, Conv2dAndDepthwiseBiasSilu) {
    const int KW = 3, KH = 3, W = 9, H = 7, IC = 2, OC = 3;
    const Conv2dParams prm{.s0 = 2, .s1 = 1, .p0 = 1, .p1 = 1, .d0 = 1, .d1 = 2};
    // Width: (9 + 2 - 2 - 1) / 2 + 1 = 5. Height, with dilation 2: (7 + 2 - 4 - 1) / 1 + 1 = 5.
    const int OW = (W + 2 * 1 - 1 * (KW - 1) - 1) / 2 + 1, OH = (H + 2 * 1 - 2 * (KH - 1) - 1) / 1 + 1;
    for (bool depthwise : {false, true}) {
        // A depthwise kernel holds one filter per input channel, so its shape is [3, 3, 1, 2]
        // against [3, 3, 2, 3] for the full convolution, and there are as many output channels as
        // input ones.
        int kic = depthwise ? 1 : IC, channels = depthwise ? IC : OC;
        auto kv = pseudo_random(KW * KH * kic * channels, 4), iv = pseudo_random(W * H * IC, 5), bv = pseudo_random(channels, 6);
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        Inputs in{g, {}};
        ggml_tensor* kernel = in.add(kv, KW, KH, kic, channels);
        ggml_tensor* input = in.add(iv, W, H, IC, 1);
        ggml_tensor* bias = in.add(bv, 1, 1, channels);
        auto out = conv_bias_activation(g, depthwise ? ConvKind::Depthwise2d : ConvKind::Conv2d, kernel, input, prm, bias,
                                        3, {"conv", "bias", "silu"});
        ASSERT_TRUE(out) << out.error().error.to_string();
        std::vector<double> ref(OW * OH * channels);
        for (int c = 0; c < channels; ++c) {
            for (int oy = 0; oy < OH; ++oy) {
                for (int ox = 0; ox < OW; ++ox) {
                    double acc = bv[c];
                    for (int ic = 0; ic < kic; ++ic) {
                        // In the depthwise case ic stays 0, so the input channel has to come from
                        // the output channel.
                        int in_c = depthwise ? c : ic;
                        for (int ky = 0; ky < KH; ++ky) {
                            for (int kx = 0; kx < KW; ++kx) {
                                // Stride 2 applies to x and dilation 2 to y: for oy = 0 the three
                                // kernel rows read y = -1, 1 and 3, the first of which is padding.
                                int x = ox * 2 + kx * 1 - 1, y = oy * 1 + ky * 2 - 1;
                                if (x < 0 || x >= W || y < 0 || y >= H) continue;
                                acc += double(kv[((c * kic + ic) * KH + ky) * KW + kx]) * iv[(in_c * H + y) * W + x];
                            }
                        }
                    }
                    ref[(c * OH + oy) * OW + ox] = silu(acc);
                }
            }
        }
        expect_close(in.compute(out->tensor), ref, 2e-3);
    }
}

// out[d, h, i] = sum_j softmax_j(score(i, j)) v[d, j, h]
std::vector<double> attention_reference(int D, int T, int H, const std::function<double(int, int, int)>& score,
                                        const std::vector<float>& v) {
    // v is [D, T, H] but the result is [D, H, T]: the heads of one token lie side by side, ready
    // to be read as a single row of D * H values.
    std::vector<double> out(D * H * T);
    for (int h = 0; h < H; ++h) {
        for (int i = 0; i < T; ++i) {
            std::vector<double> s(T);
            double m = -1e300, sum = 0;
            // The largest score is subtracted before exponentiation, so no exponent exceeds 0 and
            // exp cannot overflow. A score of -infinity gets weight 0, but each row needs at least
            // one finite score, or sum would be zero.
            for (int j = 0; j < T; ++j) m = std::max(m, s[j] = score(h, i, j));
            for (int j = 0; j < T; ++j) sum += (s[j] = std::exp(s[j] - m));
            for (int d = 0; d < D; ++d) {
                double acc = 0;
                for (int j = 0; j < T; ++j) acc += s[j] / sum * v[(h * T + j) * D + d];
                out[(i * H + h) * D + d] = acc;
            }
        }
    }
    return out;
}

// ai and bi are row numbers counted across heads, such as h * T + i, not float offsets; D is
// applied here.
double dot(const std::vector<float>& a, int ai, const std::vector<float>& b, int bi, int D) {
    double acc = 0;
    for (int d = 0; d < D; ++d) acc += double(a[ai * D + d]) * b[bi * D + d];
    return acc;
}

TEST(Numerics, FlashAttentionWithMask) {
    const int D = 16, T = 6, H = 2;
    // Equals 1 / sqrt(D) for D = 16.
    const float scale = 0.25f;
    auto qv = pseudo_random(D * T * H, 7), kv = pseudo_random(D * T * H, 8), vv = pseudo_random(D * T * H, 9);
    std::vector<uint16_t> mask(T * T);
    std::vector<float> mask_f(T * T);
    for (int i = 0; i < T; ++i) {
        for (int j = 0; j < T; ++j) {
            mask_f[i * T + j] = j > i ? -INFINITY : 0.0f;  // causal
            // The graph gets the mask in half precision, which can represent -infinity, while the
            // reference adds the float copy.
            mask[i * T + j] = ggml_fp32_to_fp16(mask_f[i * T + j]);
        }
    }
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g, {}};
    ggml_tensor* q = in.add(qv, D, T, H);
    ggml_tensor* k = in.add(kv, D, T, H);
    ggml_tensor* v = in.add(vv, D, T, H);
    ggml_tensor* m = value_of(runner_new_tensor_2d_f16(g, T, T, "mask")).tensor;
    ggml_tensor* out = value_of(checked_flash_attn_ext(g, q, k, v, m, scale, 0, 0, true)).tensor;
    // Uploaded by hand because Inputs creates and fills only F32 tensors.
    ASSERT_TRUE(upload_f16_input(g, m, mask, "mask"));
    // The mask index has no h: one [T, T] mask serves both heads.
    auto ref = attention_reference(D, T, H, [&](int h, int i, int j) {
        return scale * dot(qv, h * T + i, kv, h * T + j, D) + mask_f[i * T + j];
    }, vv);
    expect_close(in.compute(out), ref, 2e-3);
}

// q_u, q_v, k, v [D, T, H]; r [D, 2T - 1, H]; additive key mask [T, T].
struct RelPosCase {
    int D = 8, T = 5, H = 3;
    float scale = 0.35f;
    std::vector<float> qu = pseudo_random(D * T * H, 11), qv = pseudo_random(D * T * H, 12),
                       k = pseudo_random(D * T * H, 13), r = pseudo_random(D * (2 * T - 1) * H, 14),
                       v = pseudo_random(D * T * H, 15), mask = std::vector<float>(T * T, 0.0f);
    RelPosCase() {
        // Added after scaling, this drives the key's softmax weight to zero while the mask itself
        // stays finite.
        for (int i = 0; i < T; ++i) mask[i * T + (T - 1)] = -1e9f;  // the last key is padding
    }

    std::vector<double> reference() const {
        return attention_reference(D, T, H, [&](int h, int i, int j) {
            // The row of r encodes j - i, shifted to start at 0. With T = 5, i = 4, j = 0 gives
            // row 0, i = j gives row 4, and i = 0, j = 4 gives row 8, the last of 2T - 1.
            return (dot(qu, h * T + i, k, h * T + j, D) + dot(qv, h * T + i, r, h * (2 * T - 1) + (T - 1 - i + j), D)) *
                       scale + mask[i * T + j];
        }, v);
    }

    std::vector<float> run(GgmlGraphRunner& runner) const {
        RunnerGraph g = begin(runner);
        Inputs in{g, {}};
        // The byte sizes come to 32, 180 and 16 for T = 5. Stepping 2T - 2 floats per query from
        // an offset of T - 1 floats reaches i * (2T - 1) + (T - 1 - i + j), the same row of r that
        // reference() picks; 180 bytes is one head's plane of (2T - 1) · T floats. These must
        // change together with the shape of r.
        RelPosAttentionInputs inputs{in.add(qu, D, T, H), in.add(qv, D, T, H), in.add(k, D, T, H),
                                     in.add(r, D, 2 * T - 1, H), in.add(v, D, T, H), in.add(mask, T, T),
                                     {uint64_t(D), uint64_t(H), uint64_t(T)},
                                     uint64_t(2 * T - 2) * 4, uint64_t(2 * T - 1) * T * 4, uint64_t(T - 1) * 4, scale};
        auto out = relative_position_attention(g, inputs, kRelPosStepLabels, kRelPosMergeLabels);
        EXPECT_TRUE(out) << out.error().label << ": " << out.error().error.to_string();
        // The heads come back merged: 8 · 3 = 24 values for each of the 5 tokens.
        EXPECT_EQ(out->tensor->ne[0], D * H);
        EXPECT_EQ(out->tensor->ne[1], T);
        return in.compute(out->tensor);
    }
};

TEST(Numerics, RelativePositionAttentionFusedAndDecomposedAgree) {
    RelPosCase c;
    auto ref = c.reference();
    GgmlGraphRunner cpu = cpu_runner();
    auto fused = c.run(cpu);
    expect_close(fused, ref, 1e-4);

    TestDevice device = make_gpu_device("CUDA0");
    on_own_thread([&] {
        GgmlGraphRunner gpu = gpu_runner();
        // ASSERT returns only from this lambda, which is enough to skip the rest of the GPU check.
        ASSERT_EQ(gpu.backend_kind, GraphBackendKind::Gpu);
        auto decomposed = c.run(gpu);
        expect_close(decomposed, ref, 1e-4);
        // Two results each within 1e-4 of the reference could still be 2e-4 apart, so they are
        // also compared directly.
        for (size_t i = 0; i < fused.size(); ++i) EXPECT_NEAR(fused[i], decomposed[i], 1e-4);
    });
}

TEST(Numerics, RelativePositionBlockLabelsTheFailingStep) {
    RelPosCase c;
    GgmlGraphRunner cpu = cpu_runner();
    RunnerGraph g = begin(cpu);
    ggml_tensor* x = f32_2d(g, 8, 5);
    // Five queries and five keys need 5 + 5 - 1 = 9 rows; ten is one too many.
    ggml_tensor* r_long = f32_2d(g, 8, 10);
    RelPosAttentionInputs bad{x, x, x, r_long, x, nullptr, {8, 1, 5}, 0, 0, 0, 1.0f};
    auto fused = relative_position_attention(g, bad, kRelPosStepLabels, kRelPosMergeLabels);
    ASSERT_FALSE(fused);
    EXPECT_STREQ(fused.error().label, "ggml_flash_attn_rel_pos(attn)");
    EXPECT_EQ(fused.error().error.reason, std::string("ggml_flash_attn_rel_pos r length must equal Nq + Nk - 1"));

    TestDevice device = make_gpu_device("CUDA0");
    on_own_thread([&] {
        GgmlGraphRunner gpu = gpu_runner();
        RunnerGraph gg = begin(gpu);
        ggml_tensor* q = f32_2d(gg, 8, 5);
        // Width 6 against q's 8: ggml_mul_mat needs equal ne[0], so the product with k is refused.
        // q also stands in for r with 5 rows instead of 9, yet the label expected is that of the k
        // product.
        ggml_tensor* k = f32_2d(gg, 6, 5);
        RelPosAttentionInputs mismatch{q, q, k, q, q, nullptr, {8, 1, 5}, 0, 0, 0, 1.0f};
        auto decomposed = relative_position_attention(gg, mismatch, kRelPosStepLabels, kRelPosMergeLabels);
        ASSERT_FALSE(decomposed);
        EXPECT_STREQ(decomposed.error().label, "ggml_mul_mat(attn_ac)");
    });
}

}  // namespace
}  // namespace vestral::ggml_runtime
