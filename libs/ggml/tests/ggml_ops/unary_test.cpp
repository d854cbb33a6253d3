// Element-wise ops of one tensor against double references, over packed and strided inputs; gelu on f16;
// gelu_erf and log over their whole ranges and special values; swoosh's tail.
#include "op_harness.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>

using namespace ops_test;

namespace {

constexpr double SQRT_2_OVER_PI = 0.79788456080286535588;

struct UnaryCase {
    const char * what;
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> build;
    std::function<double(double)> ref;
    float range;           // inputs uniform in [-range, range]
    bool positive = false; // their magnitudes instead
};

double softplus(double z) {
    return z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
}

const std::vector<UnaryCase> & unary_cases() {
    static const std::vector<UnaryCase> cases = {
        {"scale", [](ggml_context * c, ggml_tensor * a) { return ggml_scale(c, a, -0.37f); },
         [](double x) { return x * (double)-0.37f; }, 4.0f},
        {"sqr", ggml_sqr, [](double x) { return x * x; }, 4.0f},
        {"sqrt", ggml_sqrt, [](double x) { return std::sqrt(x); }, 4.0f, true},
        {"log", ggml_log, [](double x) { return std::log(x); }, 6.0f, true},
        {"sin", ggml_sin, [](double x) { return std::sin(x); }, 6.0f},
        {"cos", ggml_cos, [](double x) { return std::cos(x); }, 6.0f},
        {"tanh", ggml_tanh, [](double x) { return std::tanh(x); }, 5.0f},
        {"relu", ggml_relu, [](double x) { return x > 0 ? x : 0.0; }, 3.0f},
        {"sigmoid", ggml_sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, 12.0f},
        {"silu", ggml_silu, [](double x) { return x / (1.0 + std::exp(-x)); }, 12.0f},
        {"gelu (tanh form)", ggml_gelu,
         [](double x) { return 0.5 * x * (1.0 + std::tanh(SQRT_2_OVER_PI * (x + 0.044715 * x * x * x))); }, 6.0f},
        {"gelu (erf form)", ggml_gelu_erf, [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); },
         6.0f},
        {"swoosh R", [](ggml_context * c, ggml_tensor * a) { return ggml_swoosh(c, a, 1.0f, 0.3132617f, 0.08f); },
         [](double x) { return softplus(x - 1.0) - 0.08 * x - (double)0.3132617f; }, 10.0f},
        {"swoosh L far from the offset",
         [](ggml_context * c, ggml_tensor * a) { return ggml_swoosh(c, a, 4.0f, 0.035f, 0.08f); },
         [](double x) { return softplus(x - 4.0) - 0.08 * x - (double)0.035f; }, 120.0f},
    };
    return cases;
}

// The op over one f32 row of the values; null when the graph does not compute.
const float * computed_row(OpGraph & g, ggml_tensor * (*op)(ggml_context *, ggml_tensor *), const std::vector<float> & in) {
    ggml_tensor * a = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, (int64_t)in.size());
    std::copy(in.begin(), in.end(), (float *)a->data);
    ggml_tensor * out = op(g.ctx(), a);
    return g.compute(out) ? (const float *)out->data : nullptr;
}

// The op over one row of the values: NaN must stay NaN, every other value meets check(x, result).
template <typename Check>
void expect_over_values(ggml_tensor * (*op)(ggml_context *, ggml_tensor *), const std::vector<float> & in, Check check) {
    OpGraph g;
    const float * out = computed_row(g, op, in);
    ASSERT_NE(out, nullptr);
    for (size_t i = 0; i < in.size(); ++i) {
        const double x = in[i], got = out[i];
        SCOPED_TRACE("x = " + std::to_string(x));
        if (std::isnan(x)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            check(x, got);
        }
    }
}

TEST(UnaryOps, MatchTheReferenceOnPackedAndStridedInputs) {
    for (const UnaryCase & c : unary_cases()) {
        // The feature map's short rows packed run on past each task's first run of values.
        for (const auto & [ne, strided] : {std::pair{Dims{13, 4, 3, 1}, false}, std::pair{Dims{13, 4, 3, 1}, true},
                                           std::pair{Dims{19, 16, 128, 1}, false}}) {
            SCOPED_TRACE(std::string(c.what) + (strided ? " (transposed view)" : "") + " " + std::to_string(ne[0]) + "x" +
                         std::to_string(ne[1]) + "x" + std::to_string(ne[2]));
            OpGraph g;
            ggml_tensor * a = strided ? g.transposed(GGML_TYPE_F32, ne, c.range) : g.random(GGML_TYPE_F32, ne, c.range);
            if (c.positive) {
                ggml_tensor * root = a->view_src ? a->view_src : a;
                for (int64_t i = 0; i < ggml_nelements(root); ++i) {
                    ((float *)root->data)[i] = std::fabs(((float *)root->data)[i]);
                }
            }
            ggml_tensor * out = c.build(g.ctx(), a);
            ASSERT_TRUE(g.compute(out));
            ASSERT_TRUE(same_dims(out, ne));
            ASSERT_TRUE(ggml_is_contiguous(out));
            expect_matches(
                out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { return c.ref(at(a, i0, i1, i2, i3)); },
                2e-6, 2e-6);
        }
    }
}

TEST(UnaryOps, GeluErfOverBothTailsAndSpecialValues) {
    // A fine grid across both tails (underflow below, saturation above) and every value range of the fit,
    // then NaN, the infinities, -0, the largest finite values and a denormal: 4008 values, so the last
    // vector is partial in every kernel set.
    std::vector<float> in;
    for (int i = 0; i <= 4000; ++i) {
        in.push_back(-16.0f + 0.008f * (float)i);
    }
    for (float special : {NAN, INFINITY, -INFINITY, -0.0f, FLT_MAX, -FLT_MAX, 1e-40f}) {
        in.push_back(special);
    }
    double worst = 0.0, worst_x = 0.0; // the largest error relative to the value, where x^2 / 2 <= 1
    expect_over_values(ggml_gelu_erf, in, [&](double x, double got) {
        if (std::isinf(x) || std::fabs(x) == FLT_MAX) {
            EXPECT_EQ(got, x > 0 ? x : 0.0); // the limits: x itself above, 0 below
        } else {
            // In the lower tail the exponent -x^2 / 2 carries its float rounding: the error grows with x^2.
            const double want = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
            EXPECT_NEAR(got, want, 1e-30 + 5e-7 * std::max(1.0, x * x / 2) * std::fabs(want));
            if (x * x <= 2.0 && want != 0.0 && std::fabs(got - want) / std::fabs(want) > worst) {
                worst = std::fabs(got - want) / std::fabs(want);
                worst_x = x;
            }
        }
    });
    std::printf("gelu_erf (%s): largest relative error %.3g at x = %.4g\n", ggml_cpu_kernel_set(), worst, worst_x);
}

struct SigmoidCase {
    const char * what;
    ggml_tensor * (*op)(ggml_context *, ggml_tensor *);
    double (*arg)(double x); // the sigmoid's argument
    bool times_x;            // x * sigmoid(arg) rather than the sigmoid alone
};

const SigmoidCase SIGMOID_CASES[] = {
    {"sigmoid", ggml_sigmoid, [](double x) { return x; }, false},
    {"silu", ggml_silu, [](double x) { return x; }, true},
    {"gelu (tanh form)", ggml_gelu, [](double x) { return 2 * SQRT_2_OVER_PI * (x + 0.044715 * x * x * x); }, true},
};

// The activations built on the sigmoid, past where exp saturates: they go to their limits (0 below, 1 or x
// above), -inf and the largest finite values included; NaN stays NaN. 2008 values: the last vector is
// partial in every kernel set.
TEST(UnaryOps, SigmoidActivationsGoToTheirLimitsInBothTails) {
    std::vector<float> in;
    for (int i = 0; i < 2000; ++i) {
        in.push_back(-120.0f + 0.07f * (float)i);
    }
    in.insert(in.end(), {-INFINITY, -FLT_MAX, -1e30f, -1e10f, NAN, INFINITY, FLT_MAX, 1e30f});
    for (const SigmoidCase & c : SIGMOID_CASES) {
        SCOPED_TRACE(c.what);
        expect_over_values(c.op, in, [&](double x, double got) {
            if (std::isinf(x)) {
                EXPECT_EQ(got, x < 0 ? 0.0 : c.times_x ? x : 1.0);
                return;
            }
            const double u = c.arg(x), want = (c.times_x ? x : 1.0) / (1.0 + std::exp(-u));
            // The argument carries its float rounding into exp: the error grows with it.
            EXPECT_NEAR(got, want, 1e-30 + 1e-6 * std::max(1.0, std::fabs(u)) * std::fabs(want));
        });
    }
}

// Swoosh without slope and bias is softplus: far below the offset it is exp(z), which 1 + exp(z) rounds
// away in f32, so each value must keep its own digits there; NaN stays NaN. 1603 values: the last vector is
// partial in every kernel set.
TEST(UnaryOps, SwooshKeepsTheDigitsOfItsTailAndPropagatesNaN) {
    std::vector<float> in;
    for (int i = 0; i <= 1600; ++i) {
        in.push_back(-70.0f + 0.0625f * (float)i);
    }
    in.insert(in.end(), {NAN, 1e-40f});
    const auto softplus_op = [](ggml_context * c, ggml_tensor * a) { return ggml_swoosh(c, a, 0.0f, 0.0f, 0.0f); };
    expect_over_values(softplus_op, in, [](double x, double got) { EXPECT_NEAR(got, softplus(x), 2e-6 * softplus(x)); });
}

TEST(UnaryOps, LogOverEveryBinadeAndSpecialValues) {
    // Every binade from the smallest denormal to the largest finite value, a fine grid around 1 (where the
    // result is small and the relative error shows), then the special values; the last vector is partial.
    std::vector<float> in;
    for (int e = -149; e <= 127; ++e) {
        for (float m : {1.0f, 1.2345678f, 1.4142135f, 1.4142137f, 1.75f, 1.9999999f}) {
            in.push_back(std::ldexp(m, e));
        }
    }
    for (int i = -500; i <= 500; ++i) {
        in.push_back(1.0f + 1e-4f * (float)i);
    }
    in.insert(in.end(), {FLT_MIN, FLT_MAX, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f)});
    const std::vector<std::pair<float, float>> special = {
        {0.0f, -INFINITY}, {-0.0f, -INFINITY}, {-1.0f, NAN}, {-1e-40f, NAN}, {-INFINITY, NAN}, {NAN, NAN},
        {INFINITY, INFINITY}, {1.0f, 0.0f},
    };
    const size_t finite = in.size();
    for (const auto & [x, want] : special) {
        in.push_back(x);
    }
    OpGraph g;
    const float * got = computed_row(g, ggml_log, in);
    ASSERT_NE(got, nullptr);
    for (size_t i = 0; i < finite; ++i) {
        const double want = std::log((double)in[i]);
        EXPECT_NEAR(got[i], want, 3e-7 * std::fabs(want) + 1e-45) << "x = " << in[i];
    }
    for (size_t i = 0; i < special.size(); ++i) {
        const float want = special[i].second, value = got[finite + i];
        SCOPED_TRACE("x = " + std::to_string(special[i].first));
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(value));
        } else {
            EXPECT_EQ(value, want);
        }
    }
}

TEST(UnaryOps, GeluTakesF16AndGivesF16) {
    for (auto build : {ggml_gelu, ggml_gelu_erf}) {
        OpGraph g;
        ggml_tensor * a = g.random(GGML_TYPE_F16, {33, 3, 1, 1}, 5.0f);
        ggml_tensor * out = build(g.ctx(), a);
        ASSERT_TRUE(g.compute(out));
        ASSERT_EQ(out->type, GGML_TYPE_F16);
        const bool tanh_form = build == ggml_gelu;
        expect_matches(
            out,
            [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                const double x = at(a, i0, i1);
                return tanh_form ? 0.5 * x * (1.0 + std::tanh(SQRT_2_OVER_PI * (x + 0.044715 * x * x * x)))
                                 : 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
            },
            1e-3, 1e-3);
    }
}

TEST(UnaryOps, RefuseTypesTheyDoNotTake) {
    OpGraph g;
    ggml_tensor * h = g.random(GGML_TYPE_F16, {8, 2, 1, 1});
    EXPECT_EQ(ggml_silu(g.ctx(), h), nullptr);
    EXPECT_EQ(ggml_relu(g.ctx(), h), nullptr);
    EXPECT_EQ(ggml_scale(g.ctx(), h, 2.0f), nullptr);
    EXPECT_EQ(ggml_swoosh(g.ctx(), h, 1.0f, 0.0f, 0.0f), nullptr);
    EXPECT_EQ(ggml_log(g.ctx(), h), nullptr);
    EXPECT_EQ(ggml_unary(g.ctx(), g.random(GGML_TYPE_F32, {8, 1, 1, 1}), GGML_UNARY_OP_COUNT), nullptr);
}

} // namespace

namespace {

struct GatedCase {
    const char * what;
    bool in_place_on_value; // the product written over the value's halves: kept as two nodes
};

const GatedCase GATED_CASES[] = {
    {"gate and value halves of one row", false},
    {"the product over the value", true},
};

} // namespace

// act(gate) * value with gate and value the two halves of each row of one tensor (a gated feed-forward's
// up projection): the same bits as the two nodes apart (the activation a graph output, so nothing fuses).
TEST(UnaryOps, GatedActivationGivesTheBitsOfItsTwoNodes) {
    for (const GatedCase & c : GATED_CASES) {
        for (const bool silu : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (silu ? ", silu" : ", gelu"));
            const int64_t f = 37, rows = 5;
            std::vector<char> fused, apart;
            for (bool act_is_output : {false, true}) {
                OpGraph g(64u << 20, 11);
                ggml_tensor * up = g.random(GGML_TYPE_F32, {2 * f, rows, 1, 1}, 4.0f);
                ggml_tensor * value = ggml_view_2d(g.ctx(), up, f, rows, up->nb[1], 0);
                ggml_tensor * gate = ggml_view_2d(g.ctx(), up, f, rows, up->nb[1], (size_t)f * sizeof(float));
                ggml_tensor * act = silu ? ggml_silu(g.ctx(), gate) : ggml_gelu(g.ctx(), gate);
                // The value first: its view then comes before the activation in the graph, not between it and the mul.
                ggml_tensor * m = c.in_place_on_value ? ggml_mul_inplace(g.ctx(), value, act) : ggml_mul(g.ctx(), value, act);
                if (act_is_output) {
                    ggml_set_output(act);
                }
                std::vector<float> before((size_t)ggml_nelements(up));
                std::memcpy(before.data(), up->data, ggml_nbytes(up));
                ASSERT_TRUE(g.compute(m, 3));
                expect_matches(
                    m,
                    [&](int64_t i0, int64_t i1, int64_t, int64_t) {
                        const double x = before[(size_t)(i1 * 2 * f + f + i0)], v = before[(size_t)(i1 * 2 * f + i0)];
                        const double a = silu ? x / (1.0 + std::exp(-x))
                                              : 0.5 * x * (1.0 + std::tanh(SQRT_2_OVER_PI * (x + 0.044715 * x * x * x)));
                        return a * v;
                    },
                    1e-4, 1e-4);
                std::vector<float> got((size_t)ggml_nelements(m));
                for (int64_t r = 0; r < rows; ++r) {
                    std::memcpy(got.data() + r * f, (const char *)m->data + r * m->nb[1], (size_t)f * sizeof(float));
                }
                (act_is_output ? apart : fused).assign((const char *)got.data(), (const char *)got.data() + got.size() * sizeof(float));
            }
            EXPECT_EQ(fused, apart);
        }
    }
}

namespace {

struct GluFunction {
    const char * what;
    enum ggml_glu_op op;
    ggml_tensor * (*act)(ggml_context *, ggml_tensor *); // the one-input node of its activation
    std::function<double(double)> ref;
};

const GluFunction GLU_FUNCTIONS[] = {
    {"swiglu", GGML_GLU_OP_SWIGLU, ggml_silu, [](double x) { return x / (1.0 + std::exp(-x)); }},
    {"sigmoid", GGML_GLU_OP_SIGMOID, ggml_sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
};

struct GluLayout {
    const char * what;
    bool swapped;
    Dims out; // the result's dims; a row of the input holds two of its rows
    int64_t pad; // floats after each input row
};

// Row lengths that leave a partial vector in every kernel set, rows padded apart, a 3-D batch.
const GluLayout GLU_LAYOUTS[] = {
    {"halves", false, {37, 5, 1, 1}, 0},
    {"halves swapped", true, {37, 5, 1, 1}, 0},
    {"halves swapped, padded rows", true, {21, 4, 3, 1}, 3},
    {"halves, one long row", false, {1027, 1, 1, 1}, 0},
    {"halves, padded rows, 4-D", false, {45, 3, 1, 2}, 5},
};

} // namespace

// act(x) * g against the double reference, and with the bits of the activation node and the mul apart (the
// activation a graph output, so the two do not fuse either).
TEST(UnaryOps, GatedUnitMatchesTheReferenceAndTheBitsOfItsTwoNodes) {
    for (const GluFunction & f : GLU_FUNCTIONS) {
        for (const GluLayout & l : GLU_LAYOUTS) {
            SCOPED_TRACE(std::string(f.what) + ", " + l.what);
            const Dims in = {2 * l.out[0], l.out[1], l.out[2], l.out[3]};
            OpGraph g(64u << 20, 5);
            ggml_tensor * a = g.padded_rows(GGML_TYPE_F32, in, l.pad, 6.0f);
            // x and g of element (i0, row) as the definition takes them.
            const int64_t n = l.out[0];
            const int64_t x_at = l.swapped ? n : 0, g_at = l.swapped ? 0 : n;
            ggml_tensor * xs = ggml_view_4d(g.ctx(), a, n, in[1], in[2], in[3], a->nb[1], a->nb[2], a->nb[3],
                                            (size_t)x_at * sizeof(float));
            ggml_tensor * gs = ggml_view_4d(g.ctx(), a, n, in[1], in[2], in[3], a->nb[1], a->nb[2], a->nb[3],
                                            (size_t)g_at * sizeof(float));
            ggml_tensor * out = ggml_glu(g.ctx(), a, f.op, l.swapped);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(ggml_get_glu_op(out), f.op);
            ASSERT_TRUE(same_dims(out, l.out));
            ASSERT_TRUE(g.compute(out));
            expect_matches(
                out,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    return f.ref(at(xs, i0, i1, i2, i3)) * at(gs, i0, i1, i2, i3);
                },
                2e-6, 2e-6);

            ggml_tensor * act = f.act(g.ctx(), xs);
            ggml_set_output(act);
            ggml_tensor * apart = ggml_mul(g.ctx(), act, gs);
            ASSERT_TRUE(g.compute(apart));
            EXPECT_EQ(0, std::memcmp(out->data, apart->data, ggml_nbytes(out)));
        }
    }
}

TEST(UnaryOps, GatedUnitRefusesOperandsItCannotRead) {
    OpGraph g;
    ggml_tensor * even = g.random(GGML_TYPE_F32, {8, 2, 1, 1});
    EXPECT_EQ(ggml_glu(g.ctx(), g.random(GGML_TYPE_F32, {7, 2, 1, 1}), GGML_GLU_OP_SWIGLU, false), nullptr);
    EXPECT_EQ(ggml_glu(g.ctx(), g.random(GGML_TYPE_F16, {8, 2, 1, 1}), GGML_GLU_OP_SWIGLU, false), nullptr);
    EXPECT_EQ(ggml_glu(g.ctx(), g.transposed(GGML_TYPE_F32, {8, 2, 1, 1}), GGML_GLU_OP_SWIGLU, false), nullptr);
    EXPECT_EQ(ggml_glu(g.ctx(), even, GGML_GLU_OP_COUNT, false), nullptr);
    EXPECT_EQ(ggml_glu(g.ctx(), even, (enum ggml_glu_op)0, false), nullptr); // relu's: not built
    EXPECT_EQ(ggml_glu(g.ctx(), even, (enum ggml_glu_op)1, false), nullptr); // geglu's: not built
    EXPECT_EQ(ggml_get_glu_op(even), GGML_GLU_OP_COUNT);
}
