// Sinusoid frequency rules and position tables against f64 references, and the graph step's refusals.
#include "nn/sinusoid.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Checks the two frequency rules as plain vectors, then the position tables built from them as
// graph tensors, and finally the shapes the table step refuses. A table comes from a matrix
// product of frequencies and positions, whose sines and cosines are joined along the channel axis
// in one of two layouts. Frequencies and positions both enter as tensors with a first dimension of
// 1, which is what lets the product pair every frequency with every position.
TEST(Sinusoid, FrequencyRulesMatchTheReference) {
    Goldens golden = Goldens::load("sinusoid.bin");
    for (uint64_t dim : {4u, 5u, 64u}) {
        const std::string d = std::to_string(dim);
        expect_close(sinusoid_inverse_frequencies(dim), golden["inv_" + d].values, 1e-6, "inv " + d);
        expect_close(sinusoid_log_inverse_frequencies(dim), golden["log_inv_" + d].values, 1e-6, "log " + d);
    }
    // For width 4 the second frequency is 10000^(-2/4) = 0.01.
    EXPECT_EQ(sinusoid_inverse_frequencies(4), (std::vector<float>{1.0f, 0.01f}));
    // The log rule spaces its steps over one less than the number of frequencies, so with two of
    // them the second already reaches 1/10000.
    EXPECT_FLOAT_EQ(sinusoid_log_inverse_frequencies(4)[1], 1e-4f);
    EXPECT_EQ(sinusoid_inverse_frequencies(5).size(), 2u) << "an odd width drops its last channel";
    // These widths have no room for a sine and cosine pair, so the result is empty.
    for (uint64_t dim : {0u, 1u}) {
        EXPECT_TRUE(sinusoid_inverse_frequencies(dim).empty());
        EXPECT_TRUE(sinusoid_log_inverse_frequencies(dim).empty());
    }
    // One frequency: the denominator falls back to 1.
    EXPECT_EQ(sinusoid_log_inverse_frequencies(3), (std::vector<float>{1.0f}));
}

TEST(Sinusoid, BothLayoutsOfBothRulesMatchTheReference) {
    Goldens golden = Goldens::load("sinusoid.bin");
    const GoldenTensor& positions = golden["positions"];
    const auto n_positions = static_cast<uint64_t>(positions.dims[0]);
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    // Shape 1 by n_positions; the leading 1 must match the first dimension of the frequency
    // tensor.
    ggml_tensor* pos = in.add(positions.values, 1, static_cast<int64_t>(n_positions));
    std::vector<std::string> names;
    std::vector<ggml_tensor*> outputs;
    for (bool log_rule : {false, true}) {
        // The reference's own f32 table: a last-bit difference of exp or pow would grow with the position.
        ggml_tensor* inv = in.add(golden[log_rule ? "log_inv_64" : "inv_64"].values, 1, 32);
        for (auto [layout, name] : {std::pair{SinusoidLayout::Interleaved, "_interleaved"},
                                    std::pair{SinusoidLayout::Concatenated, "_concatenated"}}) {
            auto table = build_sinusoid_position_tensor(g, inv, pos, 32, n_positions, layout);
            ASSERT_TRUE(table) << table.error().to_string();
            // 32 frequencies give 64 channels, one sine and one cosine for each.
            EXPECT_EQ(table->tensor->ne[0], 64);
            EXPECT_EQ(static_cast<uint64_t>(table->tensor->ne[1]), n_positions);
            // Pushed in step with outputs, so values[i] is compared with its own golden table,
            // such as "log_inv_64_concatenated".
            names.push_back(std::string(log_rule ? "log_inv_64" : "inv_64") + name);
            outputs.push_back(table->tensor);
        }
    }
    auto values = in.compute(outputs);
    for (size_t i = 0; i < values.size(); ++i) expect_close(values[i], golden[names[i]].values, 1e-6, names[i]);
}

TEST(Sinusoid, OddWidthGivesFourRowsAndPositionZeroIsSineZeroCosineOne) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    ggml_tensor* inv = in.add(sinusoid_inverse_frequencies(5), 1, 2);
    // At position 0 every angle is 0 whatever the frequency, so the outputs are exactly 0 and 1
    // and show the layout directly.
    ggml_tensor* pos = in.add({0.0f}, 1, 1);
    auto interleaved = build_sinusoid_position_tensor(g, inv, pos, 2, 1, SinusoidLayout::Interleaved);
    auto concatenated = build_sinusoid_position_tensor(g, inv, pos, 2, 1, SinusoidLayout::Concatenated);
    ASSERT_TRUE(interleaved && concatenated);
    auto values = in.compute(std::vector{interleaved->tensor, concatenated->tensor});
    // Interleaved alternates sine and cosine; concatenated puts both sines ahead of both cosines.
    EXPECT_EQ(values[0], (std::vector<float>{0, 1, 0, 1}));
    EXPECT_EQ(values[1], (std::vector<float>{0, 0, 1, 1}));
}

TEST(Sinusoid, GraphStepRefusals) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    ggml_tensor* inv = op.f32(1, 4);
    ggml_tensor* pos = op.f32(1, 6);
    const auto interleaved = SinusoidLayout::Interleaved;
    EXPECT_EQ(build_sinusoid_position_tensor(g, op.f32(2, 4), pos, 4, 6, interleaved).error().to_string(),
              U("ggml_mul_mat lhs.ne0 must equal rhs.ne0"));
    // The product holds 4 * 6 = 24 angles, while 5 frequencies over 6 positions would need 30.
    EXPECT_FALSE(build_sinusoid_position_tensor(g, inv, pos, 5, 6, interleaved)) << "element count differs";
    // Doubling 2^63 wraps a 64-bit width to 0, so the count has to be refused rather than used.
    EXPECT_FALSE(build_sinusoid_position_tensor(g, inv, pos, uint64_t{1} << 63, 6, interleaved)) << "width overflows";
    // A refusal names its own step: the angle product, or the joining of sines and cosines.
    const struct {
        ggml_tensor* inv;
        uint64_t n_freq;
        std::string label;
    } steps[] = {{op.f32(2, 4), 4, "angles"}, {inv, 5, "join"}};
    // The second step passes a valid frequency tensor with a count of 5, so angles, sines and
    // cosines build and the join is the first to fail.
    for (const auto& step : steps) {
        // A new builder for each step keeps the status of the previous failure out of this one.
        GraphBuilder b(g);
        sinusoid_positions(b, step.inv, pos, step.n_freq, 6, interleaved, {"angles", "sin", "cos", "join"});
        ASSERT_FALSE(b.status());
        EXPECT_EQ(b.status().error().label, step.label);
    }
    // Set after the shape checks, because from here on the graph refuses its first op, the matrix
    // product, even for valid operands.
    g.allocation_started = true;
    EXPECT_EQ(build_sinusoid_position_tensor(g, inv, pos, 4, 6, SinusoidLayout::Concatenated).error().to_string(),
              "ggml cpu graph cannot add new tensors or ops after backend allocation has started (ggml_mul_mat)");
}

}  // namespace
}  // namespace vestral::nn
