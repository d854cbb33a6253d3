// norm, rms_norm and group_norm against double references; eps sits inside the square root.
#include "op_harness.h"

using namespace ops_test;

namespace {

// Runs normalisation ops on the CPU backend and compares the results, element by element, with
// plain double computations read straight from the input tensors. Row norms share one reference,
// which the chain tests multiply by a gain and shift by a bias; group norm carries its own. Where
// exact bits matter, the same graph is computed with and without the intermediate marked as a
// graph output, and the raw bytes are compared. Such comparisons hold only while both runs see
// identical inputs, so tensors must be created in the same order from the same seed, or be shared.
enum class NormLayout { Packed, PaddedRows, Transposed };

// ne is the shape the op sees, whatever the layout in memory. For F32, {37, 6, 2, 1} as padded
// rows stores 42 floats a row, so rows start 168 bytes apart rather than 148. {9, 7, 2, 1}
// transposed lies over a {7, 9, 2, 1} tensor, so neighbours within a row are 28 bytes apart.
ggml_tensor * input(OpGraph & g, NormLayout layout, Dims ne, float scale = 3.0f) {
    switch (layout) {
    case NormLayout::PaddedRows:
        return g.padded_rows(GGML_TYPE_F32, ne, 5, scale);
    case NormLayout::Transposed:
        return g.transposed(GGML_TYPE_F32, ne, scale);
    default:
        return g.random(GGML_TYPE_F32, ne, scale);
    }
}

// Recomputes the statistics of the whole row for each element asked for, which costs time
// quadratic in the row length but keeps the reference free of state. With eps 0 the row {1, 3} has
// mean 2 and variance 1, giving -1 and 1; with rms the divisor is sqrt(5), giving about 0.447 and
// 1.342.
double normalised(const ggml_tensor * a, bool rms, float eps, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const int64_t n = a->ne[0];
    double mean = 0, sq = 0;
    for (int64_t i = 0; i < n; ++i) {
        mean += at(a, i, i1, i2, i3);
    }
    // A zero mean turns the variance below into the plain mean of squares, so one formula serves
    // both ops.
    mean = rms ? 0.0 : mean / (double)n;
    for (int64_t i = 0; i < n; ++i) {
        const double v = at(a, i, i1, i2, i3) - mean;
        sq += v * v;
    }
    // The squares are divided by n, not n - 1. With a positive eps a constant row gives 0 instead
    // of 0 / 0.
    return (at(a, i0, i1, i2, i3) - mean) / std::sqrt(sq / (double)n + (double)eps);
}

struct NormCase {
    const char * what;
    Dims ne;
    NormLayout layout;
    float eps;
    float scale = 3.0f; // values uniform in [-scale, scale]
};

// With eps 10 and values within 3 of zero, the mean square is at most 9, so eps is the larger term
// under the root and an eps misplaced outside it would show. Values near 1e20 have squares near
// 1e40, beyond float's 3.4e38 but well within the double reference.
const NormCase NORM_CASES[] = {
    {"packed", {64, 5, 3, 2}, NormLayout::Packed, 1e-5f},
    {"padded rows", {37, 6, 2, 1}, NormLayout::PaddedRows, 1e-6f},
    {"transposed view", {9, 7, 2, 1}, NormLayout::Transposed, 1e-5f},
    {"large eps dominates", {16, 3, 1, 1}, NormLayout::Packed, 10.0f},
    // Squares past float's largest value, and sums near it.
    {"packed rows of values past 2^64", {33, 4, 1, 1}, NormLayout::Packed, 1e-5f, 1e20f},
    {"padded rows of values near float's largest", {70, 3, 1, 1}, NormLayout::PaddedRows, 1e-5f, 3e38f},
};

TEST(Norm, NormAndRmsNormMatchTheReference) {
    for (bool rms : {false, true}) {
        for (const NormCase & c : NORM_CASES) {
            SCOPED_TRACE(std::string(rms ? "rms_norm: " : "norm: ") + c.what);
            // A new graph restarts the generator from its default seed, so a case's contents do
            // not depend on the cases before it.
            OpGraph g;
            ggml_tensor * a = input(g, c.layout, c.ne, c.scale);
            ggml_tensor * out = rms ? ggml_rms_norm(g.ctx(), a, c.eps) : ggml_norm(g.ctx(), a, c.eps);
            // Tensor data is read only after a successful compute; a failure here leaves the test,
            // and the remaining cases do not run.
            ASSERT_TRUE(g.compute(out));
            // The tolerance is absolute plus relative: for a wanted value of 1.5 the result may be
            // off by 2e-5 + 3e-5 = 5e-5.
            expect_matches(
                out,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    return normalised(a, rms, c.eps, i0, i1, i2, i3);
                },
                2e-5, 2e-5);
        }
    }
}

// norm -> mul by a row -> add of a row runs as one pass where nothing else reads the intermediates; where
// something does, the intermediates are computed as well.
enum class ChainReader { None, NormReadAgain, NormViewReadAgain, MulReadAgain, NormIsOutput };

struct ChainCase {
    const char * what;
    bool rms;
    NormLayout layout;
    Dims ne;
    ChainReader reader;
};

// Row lengths 45 and 37 are not multiples of 4, 8 or 16, so a loop that works on several floats at
// once is left with a remainder. The reader cases differ only in who else needs an intermediate.
const ChainCase CHAIN_CASES[] = {
    {"norm chain", false, NormLayout::Packed, {384, 7, 2, 1}, ChainReader::None},
    {"rms_norm chain, odd row length", true, NormLayout::Packed, {45, 5, 1, 1}, ChainReader::None},
    {"norm chain on padded rows", false, NormLayout::PaddedRows, {37, 6, 2, 1}, ChainReader::None},
    {"norm read by another node", false, NormLayout::Packed, {64, 4, 1, 1}, ChainReader::NormReadAgain},
    {"norm read through a view", false, NormLayout::Packed, {64, 4, 1, 1}, ChainReader::NormViewReadAgain},
    {"mul read by another node", true, NormLayout::Packed, {64, 4, 1, 1}, ChainReader::MulReadAgain},
    {"norm is a graph output", false, NormLayout::Packed, {64, 4, 1, 1}, ChainReader::NormIsOutput},
};

TEST(Norm, NormMulAddChainMatchesTheReference) {
    for (const ChainCase & c : CHAIN_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * a = input(g, c.layout, c.ne);
        // gain and bias hold a single row, which ggml repeats over the other three dimensions.
        ggml_tensor * gain = g.random(GGML_TYPE_F32, {c.ne[0], 1, 1, 1});
        ggml_tensor * bias = g.random(GGML_TYPE_F32, {c.ne[0], 1, 1, 1});
        ggml_tensor * n = c.rms ? ggml_rms_norm(g.ctx(), a, 1e-5f) : ggml_norm(g.ctx(), a, 1e-5f);
        ggml_tensor * m = ggml_mul(g.ctx(), n, gain);
        ggml_tensor * chain = ggml_add(g.ctx(), m, bias);
        ggml_tensor * out = chain;
        // The extra add takes chain as an operand too, so computing out still computes the chain
        // while giving n a second reader.
        if (c.reader == ChainReader::NormReadAgain) {
            out = ggml_add(g.ctx(), chain, n);
        } else if (c.reader == ChainReader::NormViewReadAgain) {
            // The reshape shares n's data, so here the second reader reaches n only through
            // another tensor that points at the same memory.
            out = ggml_add(g.ctx(), chain, ggml_reshape_4d(g.ctx(), n, c.ne[0], c.ne[1], c.ne[2], c.ne[3]));
        } else if (c.reader == ChainReader::MulReadAgain) {
            out = ggml_add(g.ctx(), chain, m);
        } else if (c.reader == ChainReader::NormIsOutput) {
            // No node is added in this case: out stays the chain, and only the flag on n asks for
            // its contents to be kept.
            ggml_set_output(n);
        }
        ASSERT_TRUE(g.compute(out));
        auto chain_ref = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
            return normalised(a, c.rms, 1e-5f, i0, i1, i2, i3) * at(gain, i0) + at(bias, i0);
        };
        // The chain itself is checked, not out, which may carry an additional add.
        expect_matches(chain, chain_ref, 2e-5, 2e-5);
        // n is compared only where something besides the mul needs it. In the other cases a fused
        // pass need not write n, so its contents say nothing.
        if (c.reader == ChainReader::NormReadAgain || c.reader == ChainReader::NormViewReadAgain ||
            c.reader == ChainReader::NormIsOutput) {
            expect_matches(
                n, [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) { return normalised(a, c.rms, 1e-5f, i0, i1, i2, i3); },
                2e-5, 2e-5);
        }
        if (c.reader == ChainReader::MulReadAgain) {
            expect_matches(
                m,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                    return normalised(a, c.rms, 1e-5f, i0, i1, i2, i3) * at(gain, i0);
                },
                2e-5, 2e-5);
        }
    }
}

// norm -> mul by a row without an add (a norm without bias) runs as one pass too: the same bits as the two
// nodes computed one after the other (the norm a graph output, so nothing fuses).
TEST(Norm, NormMulChainGivesTheBitsOfItsTwoNodes) {
    for (bool rms : {false, true}) {
        for (NormLayout layout : {NormLayout::Packed, NormLayout::PaddedRows}) {
            SCOPED_TRACE(std::string(rms ? "rms_norm" : "norm") + (layout == NormLayout::Packed ? ", packed" : ", padded rows"));
            const Dims ne = {45, 6, 2, 1};
            std::vector<char> fused, apart;
            // Both rounds build from a new OpGraph with the same seed and create a before gain, so
            // they get equal inputs. Creating another random tensor in one round ahead of these
            // would make the byte comparison meaningless.
            for (bool norm_is_output : {false, true}) {
                OpGraph g;
                ggml_tensor * a = input(g, layout, ne);
                ggml_tensor * gain = g.random(GGML_TYPE_F32, {ne[0], 1, 1, 1});
                ggml_tensor * n = rms ? ggml_rms_norm(g.ctx(), a, 1e-5f) : ggml_norm(g.ctx(), a, 1e-5f);
                ggml_tensor * m = ggml_mul(g.ctx(), n, gain);
                if (norm_is_output) {
                    ggml_set_output(n);
                }
                ASSERT_TRUE(g.compute(m, 3));
                // Both rounds are also held to the reference, since two equally wrong results
                // would pass the byte comparison.
                expect_matches(
                    m,
                    [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                        return normalised(a, rms, 1e-5f, i0, i1, i2, i3) * at(gain, i0);
                    },
                    2e-5, 2e-5);
                (norm_is_output ? apart : fused).assign((const char *)m->data, (const char *)m->data + ggml_nbytes(m));
            }
            // This is an exact comparison with no tolerance. The bytes were copied out because
            // each round's tensors are freed along with its graph.
            EXPECT_EQ(fused, apart);
        }
    }
}

// A norm -> mul (-> add) group whose every reader is a streamed product is run by the products' tasks, each on
// the rows it reads: the products' bits are those with the group run as its own node (its result a graph
// output, so it stays one), on every thread count, and the group's result is then never written. A group
// with more rows, or read by another node too, stays a node.
struct PrologueCase {
    const char * what;
    bool rms, shift; // rms_norm, and an add after the gain
    std::vector<enum ggml_type> products; // the readers' weights, one product each
    // K is the row length shared by the group and the weights, M the length of a product's row,
    // and N the number of rows.
    int64_t K, M, N;
    bool bias;          // each product's bias add after it
    bool another_reader; // the group's result also read by an add
    bool moved;          // the group runs in the products
};

// K has to be a whole number of blocks for quantised weights: 64 is two q8_0 blocks of 32, and 256
// is one q4_K block. The moved cases have one to four rows; the two others break one condition
// each, five rows or a second kind of reader.
const PrologueCase PROLOGUE_CASES[] = {
    {"layer norm into three f16 products with biases", false, true, {GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16}, 96,
     70, 1, true, false, true},
    {"rms norm into a q8_0 product, three rows", true, false, {GGML_TYPE_Q8_0}, 64, 40, 3, false, false, true},
    {"layer norm into f32 and q4_K products, four rows", false, true, {GGML_TYPE_F32, GGML_TYPE_Q4_K}, 256, 20, 4, true,
     false, true},
    {"layer norm into an f16 product of a long row", false, true, {GGML_TYPE_F16}, 1003, 33, 2, false, false, true},
    {"five rows stay a node", false, true, {GGML_TYPE_F16, GGML_TYPE_F16}, 64, 40, 5, true, false, false},
    {"another reader keeps the node", false, true, {GGML_TYPE_F16, GGML_TYPE_F16}, 64, 40, 1, true, true, false},
};

// No real result can equal this value: a normalised element is at most sqrt(K) in size, below 32
// for K = 1003, and gain and shift stay within 1. It is exact in float, so comparing it as double
// works.
constexpr float NEVER_WRITTEN = 12345.0f;

std::vector<char> bytes_of(const ggml_tensor * t) {
    return std::vector<char>((const char *)t->data, (const char *)t->data + ggml_nbytes(t));
}

TEST(NormGroup, ReadOnlyByStreamedProductsRunsInTheirTasksWithTheSameBits) {
    for (const PrologueCase & c : PROLOGUE_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * x = g.random(GGML_TYPE_F32, {c.K, c.N, 1, 1}, 3.0f);
        ggml_tensor * gain = g.random(GGML_TYPE_F32, {c.K, 1, 1, 1});
        ggml_tensor * shift = g.random(GGML_TYPE_F32, {c.K, 1, 1, 1});
        std::vector<ggml_tensor *> w, b;
        for (enum ggml_type t : c.products) {
            w.push_back(g.random(t, {c.K, c.M, 1, 1}));
            b.push_back(g.random(GGML_TYPE_F32, {c.M, 1, 1, 1}));
        }
        // The products one after the other in the graph, then a sum of them (and of the other reader).
        auto build = [&](ggml_tensor *& normed, std::vector<ggml_tensor *> & ys) {
            // Each call adds new nodes over the same x, gain, shift, weights and biases. The
            // inputs therefore stay equal between rounds, while an output flag set on an earlier
            // group does not carry over.
            ggml_tensor * n = c.rms ? ggml_rms_norm(g.ctx(), x, 1e-5f) : ggml_norm(g.ctx(), x, 1e-5f);
            normed = ggml_mul(g.ctx(), n, gain);
            normed = c.shift ? ggml_add(g.ctx(), normed, shift) : normed;
            ys.clear();
            for (size_t i = 0; i < w.size(); ++i) {
                ggml_tensor * y = ggml_mul_mat(g.ctx(), w[i], normed);
                ys.push_back(c.bias ? ggml_add(g.ctx(), y, b[i]) : y);
            }
            // Adding from the last product back nests the sum as y0 + (y1 + y2), so y0 comes first
            // when the graph is expanded. With a single product the loop body does not run.
            ggml_tensor * sum = ys.back();
            for (size_t i = ys.size() - 1; i-- > 0;) {
                sum = ggml_add(g.ctx(), ys[i], sum);
            }
            // The group's rows have K elements and the sum's have M, so both are reduced to one
            // mean per row before they can be added.
            return c.another_reader ? ggml_add(g.ctx(), ggml_mean(g.ctx(), normed), ggml_mean(g.ctx(), sum)) : sum;
        };
        ggml_tensor * normed = nullptr;
        std::vector<ggml_tensor *> ys;
        ggml_tensor * out = build(normed, ys);
        // This round supplies the expected bits: the flag keeps the group a node of its own,
        // computed on one thread.
        ggml_set_output(normed);
        ASSERT_TRUE(g.compute(out, 1));
        std::vector<std::vector<char>> expected;
        for (ggml_tensor * y : ys) {
            expected.push_back(bytes_of(y));
        }
        for (int threads = 1; threads <= 8; ++threads) {
            SCOPED_TRACE(threads);
            out = build(normed, ys);
            // The fill comes after build and before compute: the context allocates a tensor's data
            // on creation, so what is found afterwards shows whether the compute wrote there.
            std::fill_n((float *)normed->data, ggml_nelements(normed), NEVER_WRITTEN);
            ASSERT_TRUE(g.compute(out, threads));
            for (size_t i = 0; i < ys.size(); ++i) {
                EXPECT_EQ(bytes_of(ys[i]), expected[i]) << "product " << i;
            }
            // A single changed element makes this false, so a group written only in part counts as
            // written.
            const bool unwritten = values(normed) == std::vector<double>((size_t)ggml_nelements(normed), NEVER_WRITTEN);
            EXPECT_EQ(unwritten, c.moved) << "the group's result " << (unwritten ? "was not" : "was") << " written";
        }
    }
}

struct GroupCase {
    const char * what;
    Dims ne;
    int groups;
};

const GroupCase GROUP_CASES[] = {
    {"groups divide the channels", {5, 4, 8, 2}, 4},
    {"last group smaller", {3, 2, 7, 1}, 3},
    {"one group", {6, 2, 3, 1}, 1},
    {"more groups than channels", {4, 1, 3, 1}, 5},
};

TEST(GroupNorm, NormalisesChannelGroupsPerBatch) {
    for (const GroupCase & c : GROUP_CASES) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * a = g.random(GGML_TYPE_F32, c.ne, 2.0f);
        const float eps = 1e-5f;
        ggml_tensor * out = ggml_group_norm(g.ctx(), a, c.groups, eps);
        ASSERT_TRUE(g.compute(out));
        // Channels per group are rounded up. 7 channels in 3 groups give 3 each, so the groups
        // hold 3, 3 and 1; 3 channels in 5 groups give 1 each, and two groups stay empty.
        const int64_t per = (c.ne[2] + c.groups - 1) / c.groups;
        expect_matches(
            out,
            [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
                // With per = 3 and 7 channels, channel 4 falls in [3, 6) and channel 6 in [6, 7),
                // where the min cuts off the end.
                const int64_t c0 = i2 / per * per, c1 = std::min(c0 + per, c.ne[2]);
                double sum = 0, sq = 0, n = 0;
                // The first pass gathers sum and count, and the second needs the finished mean for
                // the squared deviations. i3 stays fixed throughout, so batches do not share
                // statistics.
                for (int pass = 0; pass < 2; ++pass) {
                    const double mean = pass ? sum / n : 0.0;
                    for (int64_t ch = c0; ch < c1; ++ch) {
                        for (int64_t y = 0; y < c.ne[1]; ++y) {
                            for (int64_t x = 0; x < c.ne[0]; ++x) {
                                const double v = at(a, x, y, ch, i3);
                                if (pass) {
                                    sq += (v - mean) * (v - mean);
                                } else {
                                    sum += v;
                                    n += 1;
                                }
                            }
                        }
                    }
                }
                return (at(a, i0, i1, i2, i3) - sum / n) / std::sqrt(sq / n + (double)eps);
            },
            2e-5, 2e-5);
    }
    OpGraph g;
    // Zero groups must be refused when the node is built, before there is anything to compute.
    EXPECT_EQ(ggml_group_norm(g.ctx(), g.random(GGML_TYPE_F32, {4, 4, 4, 1}), 0, 1e-5f), nullptr);
}

} // namespace
