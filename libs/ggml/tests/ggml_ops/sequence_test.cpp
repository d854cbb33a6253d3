// max_pool_1d over windows of a row (strided sources, NaN, ragged ends), and lstm_seq against a double-precision
// recurrence in both directions with more sequences than threads and fewer.
#include "op_harness.h"

using namespace ops_test;

namespace {

TEST(MaxPool1d, TakesEachWindowsMaximumOfPackedAndStridedRows) {
    // k is the window length and s the step between window starts.
    struct Case {
        int k, s;
    };
    for (bool strided : {false, true}) {
        for (Case c : {Case{3, 3}, Case{2, 1}, Case{4, 3}}) {
            SCOPED_TRACE(testing::Message() << (strided ? "transposed" : "packed") << " k " << c.k << " s " << c.s);
            OpGraph g;
            const Dims ne = {17, 4, 3, 1};  // 17 leaves a ragged end for every case
            ggml_tensor * a = strided ? g.transposed(GGML_TYPE_F32, ne) : g.random(GGML_TYPE_F32, ne);
            ggml_tensor * out = ggml_max_pool_1d(g.ctx(), a, c.k, c.s);
            ASSERT_TRUE(g.compute(out));
            // The integer division counts only windows that fit whole in the row. With k 3 and s
            // 3, 14 / 3 + 1 gives 5 windows over elements 0 to 14, so elements 15 and 16 reach no
            // output.
            ASSERT_TRUE(same_dims(out, {(17 - c.k) / c.s + 1, 4, 3, 1}));
            expect_matches(
                out,
                [&](int64_t i0, int64_t i1, int64_t i2, int64_t) {
                    // Elements are read by index, so one reference serves both layouts. A maximum
                    // is one of its inputs unchanged, hence the zero tolerance.
                    double best = -INFINITY;
                    for (int j = 0; j < c.k; ++j) best = std::max(best, at(a, i0 * c.s + j, i1, i2));
                    return best;
                },
                0.0);
        }
    }
}

TEST(MaxPool1d, NaNInAWindowGivesNaNAndBadWindowsAreRefused) {
    OpGraph g;
    ggml_tensor * a = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 6);
    // With k 3 and s 3 the row splits into {1, NaN, 0} and {-inf, -inf, 5}. The NaN lies between
    // finite values, so it has to survive a later comparison with 0.
    const float row[] = {1, NAN, 0, -INFINITY, -INFINITY, 5};
    std::copy(row, row + 6, (float *)a->data);
    ggml_tensor * out = ggml_max_pool_1d(g.ctx(), a, 3, 3);
    ASSERT_TRUE(g.compute(out));
    EXPECT_TRUE(std::isnan(at(out, 0)));
    EXPECT_EQ(at(out, 1), 5.0);
    // Refusal is a null tensor at build time, before any compute: a window longer than the 6
    // values, an empty window, then a zero step.
    EXPECT_EQ(ggml_max_pool_1d(g.ctx(), a, 7, 1), nullptr);
    EXPECT_EQ(ggml_max_pool_1d(g.ctx(), a, 0, 1), nullptr);
    EXPECT_EQ(ggml_max_pool_1d(g.ctx(), a, 2, 0), nullptr);
}

// The recurrence in double precision: h [T][H * D] of one sequence.
std::vector<std::vector<double>> lstm_reference(const ggml_tensor * x, const ggml_tensor * w, const ggml_tensor * r,
                                                const ggml_tensor * b, int64_t item) {
    // Dimensions come from the tensors: x is [I, T, sequences], w [I, 4H, D], r [H, 4H, D] and b
    // [4H, D].
    const int64_t I = x->ne[0], T = x->ne[1], H = r->ne[0], D = r->ne[2];
    std::vector<std::vector<double>> out((size_t)T, std::vector<double>((size_t)(H * D)));
    auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (int64_t d = 0; d < D; ++d) {
        // Each direction starts from zero state and sees nothing of the other's.
        std::vector<double> h((size_t)H, 0.0), c((size_t)H, 0.0), gates((size_t)(4 * H));
        for (int64_t s = 0; s < T; ++s) {
            // The second direction walks the frames backwards: with T 9, step 0 reads frame 8.
            // Results are stored under t, not s, so both directions' outputs for a frame sit
            // together.
            const int64_t t = d == 0 ? s : T - 1 - s;
            // All 4H sums are taken before the next loop touches h, because every one of them
            // needs the whole h of the previous step.
            for (int64_t k = 0; k < 4 * H; ++k) {
                double v = at(b, k, d);
                for (int64_t i = 0; i < I; ++i) v += at(w, i, k, d) * at(x, i, t, item);
                for (int64_t i = 0; i < H; ++i) v += at(r, i, k, d) * h[(size_t)i];
                gates[(size_t)k] = v;
            }
            for (int64_t i = 0; i < H; ++i) {
                // The sums lie in four blocks of H, in the order input, forget, cell, output. With
                // H 4 the forget gate of unit 1 is sum 5.
                const double in = sigmoid(gates[(size_t)i]), forget = sigmoid(gates[(size_t)(H + i)]);
                const double cell = std::tanh(gates[(size_t)(2 * H + i)]), output = sigmoid(gates[(size_t)(3 * H + i)]);
                // The cell state is updated first, since h is taken from the new value.
                c[(size_t)i] = forget * c[(size_t)i] + in * cell;
                h[(size_t)i] = output * std::tanh(c[(size_t)i]);
                // Direction d fills units d * H onwards: with H 6 the backward pass writes 6 to
                // 11.
                out[(size_t)t][(size_t)(d * H + i)] = h[(size_t)i];
            }
        }
    }
    return out;
}

TEST(LstmSeq, MatchesTheRecurrenceInEachDirection) {
    struct Case {
        const char* what;
        int64_t input, hidden, frames, batch, directions;
        int threads;
    };
    // Counting a sequence in one direction as a unit, the second case has 6 for 2 threads and the
    // third 2 for 4.
    const Case cases[] = {
        {"one direction, one sequence", 5, 4, 9, 1, 1, 3},
        {"both directions, more sequences than threads", 7, 6, 70, 3, 2, 2},
        {"both directions, fewer sequences than threads", 3, 8, 12, 1, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpGraph g;
        ggml_tensor * x = g.random(GGML_TYPE_F32, {c.input, c.frames, c.batch, 1}, 2.0f);
        ggml_tensor * w = g.random(GGML_TYPE_F32, {c.input, 4 * c.hidden, c.directions, 1}, 0.6f);
        ggml_tensor * r = g.random(GGML_TYPE_F32, {c.hidden, 4 * c.hidden, c.directions, 1}, 0.6f);
        ggml_tensor * b = g.random(GGML_TYPE_F32, {4 * c.hidden, c.directions, 1, 1}, 0.5f);
        ggml_tensor * out = ggml_lstm_seq(g.ctx(), x, w, r, b);
        ASSERT_TRUE(g.compute(out, c.threads));
        ASSERT_TRUE(same_dims(out, {c.hidden * c.directions, c.frames, c.batch, 1}));
        // Indexed [sequence][frame][unit], the reverse of the tensor's dimension order.
        std::vector<std::vector<std::vector<double>>> want;
        for (int64_t item = 0; item < c.batch; ++item) want.push_back(lstm_reference(x, w, r, b, item));
        expect_matches(out, [&](int64_t i0, int64_t i1, int64_t i2, int64_t) { return want[(size_t)i2][(size_t)i1][(size_t)i0]; },
                       1e-5, 1e-5);
    }
}

TEST(LstmSeq, RefusesMismatchedWeightsAndStridedInput) {
    OpGraph g;
    ggml_tensor * x = g.random(GGML_TYPE_F32, {5, 6, 1, 1});
    ggml_tensor * w = g.random(GGML_TYPE_F32, {5, 16, 2, 1});
    ggml_tensor * r = g.random(GGML_TYPE_F32, {4, 16, 2, 1});
    ggml_tensor * b = g.random(GGML_TYPE_F32, {16, 2, 1, 1});
    // The matching set (input 5, hidden 4, 16 = 4 * 4 rows, 2 directions) must be accepted, so the
    // refusals below come from what each one changes.
    EXPECT_NE(ggml_lstm_seq(g.ctx(), x, w, r, b), nullptr);
    EXPECT_EQ(ggml_lstm_seq(g.ctx(), g.random(GGML_TYPE_F32, {4, 6, 1, 1}), w, r, b), nullptr);
    EXPECT_EQ(ggml_lstm_seq(g.ctx(), x, w, g.random(GGML_TYPE_F32, {4, 16, 1, 1}), b), nullptr);
    EXPECT_EQ(ggml_lstm_seq(g.ctx(), x, w, r, g.random(GGML_TYPE_F32, {12, 2, 1, 1})), nullptr);
    // These weights agree with each other at hidden 6 (24 = 4 * 6), which leaves the three
    // directions as the reason to refuse.
    EXPECT_EQ(ggml_lstm_seq(g.ctx(), x, g.random(GGML_TYPE_F32, {5, 24, 3, 1}), g.random(GGML_TYPE_F32, {6, 24, 3, 1}),
                            g.random(GGML_TYPE_F32, {24, 3, 1, 1})),
              nullptr);
    // Same dims as x, so only the strides differ.
    EXPECT_EQ(ggml_lstm_seq(g.ctx(), g.transposed(GGML_TYPE_F32, {5, 6, 1, 1}), w, r, b), nullptr);
}

} // namespace
