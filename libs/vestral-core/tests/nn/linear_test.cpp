// Graph projections: adapter arithmetic against torch and the precision decision.
#include "nn/linear.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

TEST(LinearGraph, WithAndWithoutAdapterMatchTorch) {
    Goldens golden = Goldens::load("linear.bin");
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    ggml_tensor* x = in.add(golden["x"]);
    ggml_tensor* w = in.add(golden["weight"]);
    LoraPair lora{in.add(golden["lora_a"]), in.add(golden["lora_b"])};
    auto plain = linear_graph(g, w, x, {}, false);
    // Only the second half of the pair is set, which has to give the same bare product as an empty
    // pair.
    auto only_b = linear_graph(g, w, x, {nullptr, lora.b}, false);
    auto adapted = linear_graph(g, w, x, lora, false);
    ASSERT_TRUE(plain && only_b && adapted);
    // The last op of each graph tells the paths apart before anything is computed: a bare product
    // ends in MUL_MAT, an applied adapter in ADD.
    EXPECT_EQ(plain->tensor->op, GGML_OP_MUL_MAT) << "no addition without an adapter";
    EXPECT_EQ(only_b->tensor->op, GGML_OP_MUL_MAT) << "a pair without `a` is absent";
    EXPECT_EQ(adapted->tensor->op, GGML_OP_ADD);
    // Both outputs come from one compute over the same inputs, returned in the order they are
    // listed.
    auto out = in.compute({plain->tensor, adapted->tensor});
    expect_close(out[0], golden["plain"].values, 1e-4, "plain");
    expect_close(out[1], golden["adapted"].values, 1e-4, "adapted");
}

TEST(LinearGraph, ABiasedProjectionTakesItsAdapterBeforeTheBias) {
    Goldens golden = Goldens::load("linear.bin");
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    const GoldenTensor& adapted = golden["adapted"];
    // The first dimension is the innermost one in ggml, so it is the width of one projected row
    // and the length the bias needs.
    const int64_t out = adapted.dims[0];
    std::vector<float> bias(static_cast<size_t>(out));
    // A ramp of -1.0, -0.75, -0.5 and so on gives each output channel its own offset, so a bias
    // added to the wrong channel would show.
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0.25f * static_cast<float>(i) - 1.0f;
    GraphBuilder b(g);
    ggml_tensor* y = linear(b, in.add(golden["x"]), {in.add(golden["weight"]), in.add(bias, out), false, "up", "up_bias",
                                                     {in.add(golden["lora_a"]), in.add(golden["lora_b"])}});
    ASSERT_TRUE(b.status());
    std::vector<float> expected = adapted.values;
    // The values are flat with rows one after another, so the modulo restarts the bias at every
    // row: with a width of 8, element 8 gets bias[0] again.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] += bias[i % bias.size()];
    expect_close(in.compute(y), expected, 1e-4, "adapted with bias");
}

// Without a bias the projection still takes its adapter.
TEST(LinearGraph, AnUnbiasedProjectionKeepsItsAdapter) {
    Goldens golden = Goldens::load("linear.bin");
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    GraphBuilder b(g);
    // The null bias still comes with a label, and the expected values are the adapted ones with
    // nothing added.
    ggml_tensor* y = linear_optional_bias(b, in.add(golden["x"]), {in.add(golden["weight"]), nullptr, false, "k", "k_bias",
                                                                   {in.add(golden["lora_a"]), in.add(golden["lora_b"])}});
    ASSERT_TRUE(b.status());
    expect_close(in.compute(y), golden["adapted"].values, 1e-4, "adapted without bias");
}

TEST(LinearGraph, F32AccumulationOnlyWhenAllFourHold) {
    struct Case {
        ggml_type weight;
        ggml_type input;
        bool prefer;
        bool runner_switch;
        int32_t precision;
    };
    // The first row meets all four conditions: f16 weight, f32 input, the caller's preference and
    // the runner's switch. Every later row breaks exactly one of them, the weight type twice, with
    // Q8_0 and with F32.
    const Case cases[] = {
        {GGML_TYPE_F16, GGML_TYPE_F32, true, true, GGML_PREC_F32},
        {GGML_TYPE_F16, GGML_TYPE_F32, true, false, GGML_PREC_DEFAULT},
        {GGML_TYPE_F16, GGML_TYPE_F32, false, true, GGML_PREC_DEFAULT},
        {GGML_TYPE_F16, GGML_TYPE_F16, true, true, GGML_PREC_DEFAULT},
        {GGML_TYPE_Q8_0, GGML_TYPE_F32, true, true, GGML_PREC_DEFAULT},
        {GGML_TYPE_F32, GGML_TYPE_F32, true, true, GGML_PREC_DEFAULT},
    };
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    for (const Case& c : cases) {
        // The switch has to be set before the projections are built, because the precision is
        // stored in the product node and is checked here without a compute.
        g.f16_products_accumulate_f32 = c.runner_switch;
        ggml_tensor* w = op.t(c.weight, 64, 48);
        auto plain = linear_graph(g, w, op.t(c.input, 64, 5), {}, c.prefer);
        // The adapter has rank 4: it takes the 64 input values down to 4 and up to 48, so its
        // product has the main product's 48 by 5 shape and the two can be added.
        auto adapted = linear_graph(g, w, op.t(c.input, 64, 5), {op.f32(64, 4), op.f32(4, 48)}, c.prefer);
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_EQ(plain->tensor->op_params[0], c.precision) << ggml_type_name(c.weight) << " " << c.prefer;
        ASSERT_TRUE(adapted) << adapted.error().to_string();
        // The root is the addition, with the main product as its first source and the adapter's as
        // its second. The adapter's product keeps the default precision even in the row where the
        // main one accumulates in f32.
        EXPECT_EQ(adapted->tensor->src[0]->op_params[0], c.precision) << "main product";
        EXPECT_EQ(adapted->tensor->src[1]->op_params[0], GGML_PREC_DEFAULT) << "adapter product";
    }
}

TEST(LinearGraph, WithBiasLabelsBothSteps) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    ggml_tensor* x = op.f32(64, 3);
    // Each call gets a new builder on the same graph, so the first refusal cannot carry over into
    // the second case.
    const auto with_bias = [&](ggml_tensor* weight, ggml_tensor* bias, const char* label) {
        GraphBuilder b(g);
        return b.result(linear(b, x, weight, bias, label));
    };
    // The weight takes rows of 32 but x has rows of 64, so the product itself is refused.
    expect_refused(with_bias(op.f32(32, 8), op.f32(8), "decoder_self_attn_q"), "decoder_self_attn_q",
                   U("ggml_mul_mat lhs.ne0 must equal rhs.ne0"));
    // Here the product is valid, 8 by 3, and the addition fails: a bias of 3 matches the number of
    // rows, not the width of 8. The label is the same one the product would have used.
    expect_refused(with_bias(op.f32(64, 8), op.f32(3), "decoder_self_attn_k"), "decoder_self_attn_k",
                   U("ggml_add rhs cannot broadcast to lhs shape"));
}

}  // namespace
}  // namespace vestral::nn
