// A product with the element-wise nodes after it (bias, residual, scale, gelu, exact gelu, relu, silu, swoosh, a gate) run as one group: the bits of the nodes
// run one by one, on every thread count from 1 to 8, for ragged shapes, either operand order, results that
// share memory with an operand, streamed products, and groups that must stop early or not form
// at all; products of one activation side by side.
#include "op_harness.h"

#include <cstring>

using namespace ops_test;

namespace {

// ResidualFirst: add(residual, previous); Gated: mul(residual, previous), the residual standing for an activated gate.
enum class Step { Bias, Residual, ResidualFirst, Scale, Gelu, GeluErf, Relu, Silu, Swoosh, Gated };

// Where the group's result lies, and what else reads its intermediate results.
enum class EpilogueLayout {
    Own,               // its own tensor
    OverResidual,      // in place over the residual (the last step's first operand)
    OverProduct,       // every step in place over the product
    OverActivations,   // over the GEMM's activations (dead once the product is done, if run node by node)
    FirstReadAgain,    // the first step's result is read by another node too
    FirstIsOutput,     // the first step's result is a graph output
};

struct EpilogueCase {
    const char * what;
    enum ggml_type weights;
    int64_t K, M, N, batches;
    std::vector<Step> steps;
    EpilogueLayout layout;
    bool fused; // the nodes between the product and the last are never written (checked where they have memory of their own)
};

const EpilogueCase CASES[] = {
    {"bias then residual, ragged tiles", GGML_TYPE_F16, 45, 37, 29, 1, {Step::Bias, Step::Residual}, EpilogueLayout::Own, true},
    {"bias then gelu", GGML_TYPE_F16, 64, 70, 23, 1, {Step::Bias, Step::Gelu}, EpilogueLayout::Own, true},
    {"bias then relu", GGML_TYPE_F16, 64, 70, 23, 1, {Step::Bias, Step::Relu}, EpilogueLayout::Own, true},
    {"bias then swoosh, ragged tiles", GGML_TYPE_F16, 45, 75, 29, 1, {Step::Bias, Step::Swoosh}, EpilogueLayout::Own, true},
    {"bias then exact gelu, ragged tiles", GGML_TYPE_F32, 36, 75, 29, 1, {Step::Bias, Step::GeluErf}, EpilogueLayout::Own, true},
    {"bias then silu, ragged tiles", GGML_TYPE_F16, 45, 75, 29, 1, {Step::Bias, Step::Silu}, EpilogueLayout::Own, true},
    {"silu then gate, ragged tiles", GGML_TYPE_F32, 36, 75, 29, 1, {Step::Silu, Step::Gated}, EpilogueLayout::Own, true},
    {"bias then gate, result over the gate", GGML_TYPE_F16, 45, 37, 29, 1, {Step::Bias, Step::Gated},
     EpilogueLayout::OverResidual, true},
    {"bias alone", GGML_TYPE_F32, 33, 19, 17, 1, {Step::Bias}, EpilogueLayout::Own, true},
    {"residual as the first operand", GGML_TYPE_F32, 40, 45, 13, 1, {Step::Bias, Step::ResidualFirst}, EpilogueLayout::Own,
     true},
    {"bias, gelu, residual", GGML_TYPE_F16, 32, 50, 31, 1, {Step::Bias, Step::Gelu, Step::Residual}, EpilogueLayout::Own,
     true},
    {"bias, scale, residual", GGML_TYPE_F16, 45, 37, 29, 1, {Step::Bias, Step::Scale, Step::Residual}, EpilogueLayout::Own,
     true},
    {"batches, bias repeated over them", GGML_TYPE_F16, 24, 21, 19, 3, {Step::Bias, Step::Residual}, EpilogueLayout::Own, true},
    {"weight panels split between tasks", GGML_TYPE_F32, 64, 200, 61, 1, {Step::Bias, Step::Residual}, EpilogueLayout::Own,
     true},
    {"weights in two stripes", GGML_TYPE_F16, 4096, 300, 13, 1, {Step::Bias, Step::Residual}, EpilogueLayout::Own, true},
    // Enough activation rows for every thread's tiles: ranges a tile long, each over every weight panel.
    {"activation ranges over every weight panel", GGML_TYPE_F16, 40, 1030, 200, 1, {Step::Bias, Step::Gelu},
     EpilogueLayout::Own, true},
    // Fewer activation panels than eight threads' tiles: ranges times groups of weight panels.
    {"activation ranges times weight panel groups", GGML_TYPE_F16, 40, 1030, 120, 1, {Step::Bias, Step::Gelu},
     EpilogueLayout::Own, true},
    {"result over the residual", GGML_TYPE_F16, 45, 37, 29, 1, {Step::Bias, Step::ResidualFirst},
     EpilogueLayout::OverResidual, true},
    {"result over the product", GGML_TYPE_F16, 45, 37, 29, 1, {Step::Bias, Step::Residual}, EpilogueLayout::OverProduct,
     true},
    {"result over the activations", GGML_TYPE_F32, 48, 37, 29, 1, {Step::Bias, Step::Residual},
     EpilogueLayout::OverActivations, false},
    {"bias result read again", GGML_TYPE_F16, 45, 37, 29, 1, {Step::Bias, Step::Residual}, EpilogueLayout::FirstReadAgain,
     false},
    {"bias result is an output", GGML_TYPE_F16, 45, 37, 29, 1, {Step::Bias, Step::Residual}, EpilogueLayout::FirstIsOutput,
     false},
    {"streamed, bias then residual", GGML_TYPE_F16, 64, 70, 1, 1, {Step::Bias, Step::Residual}, EpilogueLayout::Own, true},
    {"streamed quantised rows, batches", GGML_TYPE_Q8_0, 64, 40, 3, 2, {Step::Bias, Step::ResidualFirst},
     EpilogueLayout::Own, true},
    {"streamed, result over the product", GGML_TYPE_F32, 33, 19, 2, 1, {Step::Bias, Step::Residual},
     EpilogueLayout::OverProduct, true},
    // Steps other than adds join a streamed product too, whose tasks split its rows anywhere.
    {"streamed, bias then gelu", GGML_TYPE_F16, 64, 70, 3, 1, {Step::Bias, Step::Gelu}, EpilogueLayout::Own, true},
    {"streamed, bias then swoosh", GGML_TYPE_F16, 64, 70, 3, 1, {Step::Bias, Step::Swoosh}, EpilogueLayout::Own, true},
    {"streamed over batches, bias, scale, residual", GGML_TYPE_F32, 33, 19, 2, 2, {Step::Bias, Step::Scale, Step::Residual},
     EpilogueLayout::Own, true},
    {"streamed one row, bias then silu", GGML_TYPE_F16, 64, 1003, 1, 1, {Step::Bias, Step::Silu}, EpilogueLayout::Own, true},
    {"streamed quantised rows, bias then gate", GGML_TYPE_Q8_0, 64, 40, 3, 2, {Step::Bias, Step::Gated},
     EpilogueLayout::OverResidual, true},
    {"streamed one row, bias, exact gelu, residual", GGML_TYPE_F16, 64, 1003, 1, 1, {Step::Bias, Step::GeluErf, Step::Residual},
     EpilogueLayout::Own, true},
    {"streamed over batches, bias then relu", GGML_TYPE_F16, 64, 70, 3, 2, {Step::Bias, Step::Relu}, EpilogueLayout::Own, true},
};

constexpr float UNWRITTEN = 12345.0f;

// A leaf with t's values, so a node over it runs on its own.
ggml_tensor * leaf_copy(OpGraph & g, const ggml_tensor * t) {
    ggml_tensor * c = ggml_new_tensor(g.ctx(), t->type, 4, t->ne);
    std::memcpy(c->data, t->data, ggml_nbytes(t));
    return c;
}

std::vector<float> floats(const ggml_tensor * t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    std::memcpy(v.data(), t->data, v.size() * sizeof(float));
    return v;
}

ggml_tensor * apply(OpGraph & g, Step step, ggml_tensor * x, ggml_tensor * bias, ggml_tensor * residual,
                    bool in_place) {
    auto add = in_place ? ggml_add_inplace : ggml_add;
    auto mul = in_place ? ggml_mul_inplace : ggml_mul;
    switch (step) {
    case Step::Bias:
        return add(g.ctx(), x, bias);
    case Step::Residual:
        return add(g.ctx(), x, residual);
    case Step::ResidualFirst:
        return add(g.ctx(), residual, x);
    case Step::Scale:
        return ggml_scale(g.ctx(), x, 0.37f);
    case Step::Gelu:
        return ggml_gelu(g.ctx(), x);
    case Step::GeluErf:
        return ggml_gelu_erf(g.ctx(), x);
    case Step::Relu:
        return ggml_relu(g.ctx(), x);
    case Step::Silu:
        return ggml_silu(g.ctx(), x);
    case Step::Swoosh:
        return ggml_swoosh(g.ctx(), x, 4.0f, 0.035f, 0.08f);
    case Step::Gated:
        return mul(g.ctx(), residual, x);
    }
    return nullptr;
}

// The nodes one by one on one thread, each over a leaf copy of the result before it.
std::vector<float> one_by_one(const EpilogueCase & c, ggml_tensor * w, ggml_tensor * x, ggml_tensor * bias,
                              const std::vector<float> & residual_values) {
    OpGraph g;
    ggml_tensor * r = g.random(GGML_TYPE_F32, {c.M, c.N, c.batches, 1});
    OpGraph::fill(r, residual_values);
    ggml_tensor * y = ggml_mul_mat(g.ctx(), leaf_copy(g, w), leaf_copy(g, x));
    EXPECT_TRUE(g.compute(y, 1));
    for (Step s : c.steps) {
        y = apply(g, s, leaf_copy(g, y), leaf_copy(g, bias), r, false);
        EXPECT_TRUE(g.compute(y, 1));
    }
    return floats(y);
}

TEST(MulMatEpilogue, GivesTheBitsOfTheNodesRunOneByOneOnEveryThreadCount) {
    for (const EpilogueCase & c : CASES) {
        SCOPED_TRACE(c.what);
        for (int threads = 1; threads <= 8; ++threads) {
            SCOPED_TRACE(threads);
            OpGraph g;
            ggml_tensor * w = g.random(c.weights, {c.K, c.M, 1, 1});
            ggml_tensor * x = g.random(GGML_TYPE_F32, {c.K, c.N, c.batches, 1});
            ggml_tensor * bias = g.random(GGML_TYPE_F32, {c.M, 1, 1, 1});
            ggml_tensor * residual = g.random(GGML_TYPE_F32, {c.M, c.N, c.batches, 1});
            const std::vector<float> residual_values = floats(residual);
            ggml_tensor * y = ggml_mul_mat(g.ctx(), w, x);
            ggml_tensor * first = nullptr;
            for (size_t i = 0; i < c.steps.size(); ++i) {
                const bool last = i + 1 == c.steps.size();
                const bool in_place = c.layout == EpilogueLayout::OverProduct ||
                                      (last && c.layout == EpilogueLayout::OverResidual &&
                                       (c.steps[i] == Step::ResidualFirst || c.steps[i] == Step::Gated));
                y = apply(g, c.steps[i], y, bias, residual, in_place);
                first = first ? first : y;
                if (!last && c.layout != EpilogueLayout::OverProduct) {
                    std::fill_n((float *)y->data, ggml_nelements(y), UNWRITTEN);
                }
            }
            if (c.layout == EpilogueLayout::OverActivations) {
                ASSERT_GE(ggml_nbytes(x), ggml_nbytes(y));
                y->data = x->data; // as an allocator may place it: the activations are dead after the product
            }
            ggml_tensor * out = y;
            if (c.layout == EpilogueLayout::FirstReadAgain) {
                out = ggml_add(g.ctx(), y, first);
            } else if (c.layout == EpilogueLayout::FirstIsOutput) {
                ggml_set_output(first);
            }
            const std::vector<float> expected = one_by_one(c, w, x, bias, residual_values);
            ASSERT_TRUE(g.compute(out, threads));
            EXPECT_EQ(floats(y), expected);
            if (c.steps.size() > 1 && c.layout != EpilogueLayout::OverProduct) {
                const bool unwritten = floats(first) == std::vector<float>(expected.size(), UNWRITTEN);
                EXPECT_EQ(unwritten, c.fused) << "the first step's result " << (unwritten ? "was not" : "was")
                                              << " written";
            }
        }
    }
}


// Products of one activation (query, key and value projections) run side by side in one node; the bits
// are those of each product and step run alone, on every thread count, for streamed and blocked products.
// Where the last product's steps read the others' results, it must wait for them. The middle product's
// weights may be of another type, whose row dots take the activation as the same type or another.
struct SiblingCase {
    const char * what;
    enum ggml_type weights;
    int64_t K, M, N;
    bool last_reads_the_others; // out = q + (k + v'), the adds joining v's steps; else q + k * v'
    enum ggml_type middle = GGML_TYPE_COUNT; // k's weights, if not `weights`
};

const SiblingCase SIBLING_CASES[] = {
    {"blocked products, ragged tiles", GGML_TYPE_F16, 45, 37, 29, false},
    {"streamed products of one row", GGML_TYPE_F16, 64, 70, 1, false},
    {"streamed quantised products", GGML_TYPE_Q8_0, 64, 40, 3, false},
    {"the last product's steps read the others", GGML_TYPE_F32, 40, 45, 23, true},
    {"streamed, f32 weights between f16", GGML_TYPE_F16, 64, 70, 2, false, GGML_TYPE_F32},
    {"streamed, q4_0 weights between q8_0", GGML_TYPE_Q8_0, 64, 40, 3, false, GGML_TYPE_Q4_0},
    {"streamed, q8_0 weights between f16", GGML_TYPE_F16, 64, 40, 1, false, GGML_TYPE_Q8_0},
    {"streamed, f16 weights between q8_0", GGML_TYPE_Q8_0, 64, 40, 2, true, GGML_TYPE_F16},
    {"streamed, q4_K weights between q8_0", GGML_TYPE_Q8_0, 256, 20, 1, false, GGML_TYPE_Q4_K},
};

TEST(MulMatSiblings, GiveTheBitsOfEachProductRunAloneOnEveryThreadCount) {
    for (const SiblingCase & c : SIBLING_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * x = g.random(GGML_TYPE_F32, {c.K, c.N, 1, 1});
        ggml_tensor * w[3];
        for (int i = 0; i < 3; ++i) {
            w[i] = g.random(i == 1 && c.middle != GGML_TYPE_COUNT ? c.middle : c.weights, {c.K, c.M, 1, 1});
        }
        ggml_tensor * bq = g.random(GGML_TYPE_F32, {c.M, 1, 1, 1});
        ggml_tensor * bv = g.random(GGML_TYPE_F32, {c.M, 1, 1, 1});
        auto combine = [&](ggml_tensor * q, ggml_tensor * k, ggml_tensor * v) {
            return c.last_reads_the_others ? ggml_add(g.ctx(), q, ggml_add(g.ctx(), k, v))
                                           : ggml_add(g.ctx(), q, ggml_mul(g.ctx(), k, v));
        };
        // Each product and its bias alone, then the combination over leaf copies.
        ggml_tensor * q1 = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w[0], x), bq);
        ggml_tensor * k1 = ggml_mul_mat(g.ctx(), w[1], x);
        ggml_tensor * v1 = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w[2], x), bv);
        for (ggml_tensor * t : {q1, k1, v1}) {
            ASSERT_TRUE(g.compute(t, 1));
        }
        ggml_tensor * alone = combine(leaf_copy(g, q1), leaf_copy(g, k1), leaf_copy(g, v1));
        ASSERT_TRUE(g.compute(alone, 1));
        const std::vector<float> expected = floats(alone);
        for (int threads = 1; threads <= 8; ++threads) {
            SCOPED_TRACE(threads);
            ggml_tensor * q = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w[0], x), bq);
            ggml_tensor * k = ggml_mul_mat(g.ctx(), w[1], x);
            ggml_tensor * v = ggml_add(g.ctx(), ggml_mul_mat(g.ctx(), w[2], x), bv);
            ggml_tensor * out = combine(q, k, v);
            ASSERT_TRUE(g.compute(out, threads));
            EXPECT_EQ(floats(out), expected);
        }
    }
}

} // namespace
