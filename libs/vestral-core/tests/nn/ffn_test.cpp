// Feed-forward steps against torch: every activation, the half-step scale, the gated form with
// adapters and the conformer half-step; then the labels of their refusals.
#include "nn/ffn.h"

#include "ggml-ext.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// The fields run activation, residual, scale, as the refusals further down show: a residual that
// doesn't fit is reported under the second label, and the third may be null when no scale is
// given.
constexpr FfnStageLabels kFfnLabels{"ggml_silu(ff1)", "ggml_add(ff1_residual)", "ggml_scale(ff1_half)"};

// The operands of one plain feed-forward step. The tensors belong to the graph behind the Inputs
// they were added to, so a set is used with that graph only.
struct FfnInputs {
    ggml_tensor* x;
    ggml_tensor* residual;
    FfnProjection up;
    FfnProjection down;
};

// Cuts x and residual to their first rows, 64 values each, and takes weights and biases whole. A
// feed-forward step handles each row on its own, so the outputs for the first 7 rows must equal
// the first 7 rows of the golden output, and one golden file serves every row count.
FfnInputs ffn_inputs(Inputs& in, const Goldens& golden, size_t rows) {
    return {in.add(leading_rows(golden["x"], rows), 64, static_cast<int64_t>(rows)),
            in.add(leading_rows(golden["residual"], rows), 64, static_cast<int64_t>(rows)),
            {in.add(golden["up_weight"]), in.add(golden["up_bias"]), false, "ggml_mul_mat(ff1_up)", "ggml_add(ff1_up_bias)"},
            {in.add(golden["down_weight"]), in.add(golden["down_bias"]), false, "ggml_mul_mat(ff1_down)",
             "ggml_add(ff1_down_bias)"}};
}

TEST(FfnGraph, EveryActivationAndTheHalfStepMatchTorch) {
    Goldens golden = Goldens::load("ffn.bin");
    struct Case {
        FfnActivation activation;
        // Empty means that no scale node is built at all, which is different from a scale of 1.
        std::optional<float> scale;
        const char* expected;
        double tolerance;
    };
    const Case cases[] = {
        {FfnActivation::Gelu, std::nullopt, "out_gelu", 1e-4},
        {FfnActivation::GeluErf, std::nullopt, "out_gelu_erf", 1e-4},
        {FfnActivation::Relu, std::nullopt, "out_relu", 1e-4},
        {FfnActivation::Silu, std::nullopt, "out_silu", 1e-4},
        {FfnActivation::Silu, 0.5f, "out_silu_half", 1e-4},
    };
    // Each row count gets its own runner and graph. Within one, the five cases share the same
    // input tensors and are computed together.
    for (size_t rows : {1u, 7u, 33u}) {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        Inputs in{g};
        FfnInputs f = ffn_inputs(in, golden, rows);
        std::vector<ggml_tensor*> outputs;
        for (const Case& c : cases) {
            // Taken after the inputs are added, so the difference counts only what ffn_graph
            // creates. Without a scale that is six: up product, up bias, activation, down product,
            // down bias and residual add. The scale makes seven.
            const int before = tensor_count(g.context);
            auto out = ffn_graph(g, f.x, f.residual, c.activation, c.scale, kFfnLabels, f.up, f.down);
            ASSERT_TRUE(out) << out.error().error.to_string();
            EXPECT_EQ(tensor_count(g.context) - before, c.scale ? 7 : 6) << "a scale node only when asked";
            outputs.push_back(out->tensor);
        }
        // One compute covers the five outputs. They were pushed in the order of the cases, so
        // values[i] belongs to cases[i].
        auto values = in.compute(outputs);
        for (size_t i = 0; i < std::size(cases); ++i) {
            expect_close(values[i], leading_rows(golden[cases[i].expected], rows), cases[i].tolerance, cases[i].expected);
        }
    }
}

// A gated form's projection with its adapter, from the goldens.
GatedProjection gated_projection(Inputs& in, const Goldens& golden, const std::string& name) {
    // The name is a prefix: "gate" reads gate_weight, gate_lora_a and gate_lora_b. The gated form
    // has no biases, so none are looked up.
    return GatedProjection{in.add(golden[name + "_weight"]), {in.add(golden[name + "_lora_a"]), in.add(golden[name + "_lora_b"])}};
}

// The nanoseconds the CPU spent in nodes of each op (a fused group counts as its product) computing out.
std::vector<uint64_t> op_times(Inputs& in, ggml_tensor* out, std::vector<float>& values) {
    // Timing is on for this one compute, and the counters are read before it goes off again. The
    // result has one slot for each ggml_op and is indexed by the op itself. The computed values go
    // back through the parameter, so a caller can check that the same run also gave the right
    // numbers.
    ggml_cpu_op_times_enable(true);
    values = in.compute(out);
    std::vector<uint64_t> ns(GGML_OP_COUNT);
    ggml_cpu_op_times_read(ns.data());
    ggml_cpu_op_times_enable(false);
    return ns;
}

// On the CPU the half-step's bias adds, activation, scale and residual run in its products' tasks, none
// as a node of its own (each such node is a pass over the product's result), whether the products stream
// their weights (one row) or block them (33 rows); so do the gated form's activation and gate.
TEST(FfnGraph, ElementWiseStepsRunInsideTheProductsOnTheCpu) {
    Goldens golden = Goldens::load("ffn.bin");
    for (size_t rows : {1u, 33u}) {
        SCOPED_TRACE(rows);
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        Inputs in{g};
        FfnInputs f = ffn_inputs(in, golden, rows);
        auto out = ffn_graph(g, f.x, f.residual, FfnActivation::Silu, 0.5f, kFfnLabels, f.up, f.down);
        ASSERT_TRUE(out) << out.error().error.to_string();
        std::vector<float> values;
        const std::vector<uint64_t> ns = op_times(in, out->tensor, values);
        // The values are checked along with the times, since a step that was dropped instead of
        // fused would also show no time of its own.
        expect_close(values, leading_rows(golden["out_silu_half"], rows), 1e-4, "out_silu_half");
        // Shows that the timer was really running. Without this, the zeros expected below would
        // also pass with no times recorded.
        EXPECT_GT(ns[GGML_OP_MUL_MAT], 0u);
        // ADD covers both biases and the residual, UNARY the SiLU and SCALE the half. A fused
        // step's time is counted under MUL_MAT, so any time here means that a step ran as its own
        // node.
        for (ggml_op op : {GGML_OP_ADD, GGML_OP_UNARY, GGML_OP_SCALE}) EXPECT_EQ(ns[op], 0u) << ggml_op_name(op);
    }
    // The gated form has no scale, so MUL, the product of gate and up, takes the place of SCALE in
    // the ops checked. It runs once, on all the rows the golden holds, with a graph of its own.
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    auto projection = [&](const std::string& name) { return gated_projection(in, golden, name); };
    auto out = gated_ffn_graph(g, in.add(golden["x"]), in.add(golden["residual"]), FfnActivation::Silu, projection("gate"),
                               projection("gated_up"), projection("gated_down"));
    ASSERT_TRUE(out);
    std::vector<float> values;
    const std::vector<uint64_t> ns = op_times(in, out->tensor, values);
    expect_close(values, golden["gated_silu"].values, 1e-4, "gated_silu");
    EXPECT_GT(ns[GGML_OP_MUL_MAT], 0u);
    for (ggml_op op : {GGML_OP_ADD, GGML_OP_UNARY, GGML_OP_MUL}) EXPECT_EQ(ns[op], 0u) << "gated: " << ggml_op_name(op);
}

// The activated gate is multiplied by the up projection, and the result goes through down and is
// added to the residual. Each of the three projections has its own adapter pair, so a wrong
// pairing would show in the values.
TEST(FfnGraph, GatedFormWithAdaptersMatchesTorch) {
    Goldens golden = Goldens::load("ffn.bin");
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    auto projection = [&](const std::string& name) { return gated_projection(in, golden, name); };
    GatedProjection gate = projection("gate"), up = projection("gated_up"), down = projection("gated_down");
    auto out = gated_ffn_graph(g, in.add(golden["x"]), in.add(golden["residual"]), FfnActivation::Silu, gate, up, down);
    ASSERT_TRUE(out);
    expect_close(in.compute(out->tensor), golden["gated_silu"].values, 1e-4);
}

TEST(FfnGraph, OnlyTheGatedDownProductMayAccumulateInF32) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    // Allows f32 accumulation for the whole graph. The test shows that the gated form uses this
    // for its down product alone, although all three weights are f16 here.
    g.f16_products_accumulate_f32 = true;
    OperandContext op;
    // The adapters are left empty, so no adapter nodes stand between the products and the src
    // links followed below. The graph is inspected and never computed, so the operands need only
    // types and shapes.
    auto projection = [&](int64_t in, int64_t out) { return GatedProjection{op.t(GGML_TYPE_F16, in, out), {}}; };
    auto out = gated_ffn_graph(g, op.f32(64, 3), op.f32(64, 3), FfnActivation::Silu, projection(64, 128),
                               projection(64, 128), projection(128, 64));
    ASSERT_TRUE(out);
    // Walks back from the residual add: its first source is the down product, whose second source,
    // the input of the matrix product, is the gate times up node.
    ggml_tensor* down = out->tensor->src[0];
    ggml_tensor* product = down->src[1];
    EXPECT_EQ(down->op_params[0], GGML_PREC_F32);
    // A ggml product keeps its precision in op_params[0]. The gate needs one hop more than up,
    // because its activation sits between its product and the multiplication.
    EXPECT_EQ(product->src[0]->src[0]->op_params[0], GGML_PREC_DEFAULT) << "gate";
    EXPECT_EQ(product->src[1]->op_params[0], GGML_PREC_DEFAULT) << "up";
}

TEST(FfnGraph, GraniteHalfStepMatchesTorch) {
    Goldens golden = Goldens::load("ffn.bin");
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    Inputs in{g};
    // The order is norm, up, down, each as weight then bias. The up and down tensors are the ones
    // the plain form uses. The epsilon passed below has to agree with the one behind the golden,
    // as it enters the normalisation.
    HalfStepFfnWeights w{in.add(golden["norm_weight"]), in.add(golden["norm_bias"]), in.add(golden["up_weight"]),
                        in.add(golden["up_bias"]),     in.add(golden["down_weight"]), in.add(golden["down_bias"])};
    auto out = granite_ffn_half_step(g, in.add(golden["x"]), 1e-5f, w, "ff1");
    ASSERT_TRUE(out);
    expect_close(in.compute(out->tensor), golden["granite"].values, 1e-4);
}

TEST(FfnGraph, RefusalsCarryTheirStepLabels) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    // The shapes fit together: 64 wide and 3 rows in, 128 in the middle, 64 out. Each case below
    // spoils one operand, so the label it gets can come from one step only.
    ggml_tensor* x = op.f32(64, 3);
    FfnProjection up{op.f32(64, 128), op.f32(128), false, "ggml_mul_mat(ff1_up)", "ggml_add(ff1_up_bias)"};
    FfnProjection down{op.f32(128, 64), op.f32(64), false, "ggml_mul_mat(ff1_down)", "ggml_add(ff1_down_bias)"};
    // Takes the projection by value, so up and down stay intact for the later cases. A null
    // pointer keeps the operand that was there.
    auto with = [](FfnProjection p, ggml_tensor* weight, ggml_tensor* bias) {
        if (weight) p.weight = weight;
        if (bias) p.bias = bias;
        return p;
    };
    expect_refused(ffn_graph(g, x, x, FfnActivation::Silu, {}, kFfnLabels, with(up, op.f32(32, 128), nullptr), down),
                   "ggml_mul_mat(ff1_up)", U("ggml_mul_mat lhs.ne0 must equal rhs.ne0"));
    // ggml broadcasts by whole multiples, so the bias length must not divide the width: 128 = 18 ×
    // 7 + 2. For the down bias below, 64 = 12 × 5 + 4. A length that divides the width would not
    // do for this case.
    expect_refused(ffn_graph(g, x, x, FfnActivation::Silu, {}, kFfnLabels, with(up, nullptr, op.f32(7)), down),
                   "ggml_add(ff1_up_bias)", U("ggml_add rhs cannot broadcast to lhs shape"));
    // The up step passes and gives rows of 128, which a weight of width 64 cannot take, so the
    // refusal comes from the second product.
    expect_refused(ffn_graph(g, x, x, FfnActivation::Silu, {}, kFfnLabels, up, with(down, op.f32(64, 64), nullptr)),
                   "ggml_mul_mat(ff1_down)", U("ggml_mul_mat lhs.ne0 must equal rhs.ne0"));
    expect_refused(ffn_graph(g, x, x, FfnActivation::Silu, {}, kFfnLabels, up, with(down, nullptr, op.f32(5))),
                   "ggml_add(ff1_down_bias)", U("ggml_add rhs cannot broadcast to lhs shape"));
    // Two residual rows cannot repeat into three. The scale is given and passes, so the label must
    // be the residual's.
    expect_refused(ffn_graph(g, x, op.f32(64, 2), FfnActivation::Silu, 0.5f, kFfnLabels, up, down),
                   "ggml_add(ff1_residual)", U("ggml_add rhs cannot broadcast to lhs shape"));
    // Without a scale the scale label is never needed.
    EXPECT_TRUE(ffn_graph(g, x, x, FfnActivation::Relu, {}, {"ggml_relu(sanm_ffn)", "ggml_add(sanm_ffn_residual)", nullptr},
                          up, down));

    // This form takes one label for all its steps: the refusal of the norm and that of the up
    // product below both carry just the caller's name, and the message tells which op it was.
    expect_refused(granite_ffn_half_step(g, op.t(GGML_TYPE_F16, 64, 3), 1e-5f,
                                         {op.f32(64), op.f32(64), up.weight, up.bias, down.weight, down.bias}, "ff1"),
                   "ff1", U("ggml_norm input must be f32"));
    // The three are the norm, its weight product and its bias add, built before the up product is
    // refused. A refusal doesn't remove earlier nodes. The operands come from op, which is set up
    // without g, and are not part of this count.
    const int before = tensor_count(g.context);
    expect_refused(granite_ffn_half_step(g, x, 1e-5f, {op.f32(64), op.f32(64), op.f32(32, 128), up.bias, down.weight, down.bias},
                                         "ff2"),
                   "ff2", U("ggml_mul_mat lhs.ne0 must equal rhs.ne0"));
    EXPECT_EQ(tensor_count(g.context) - before, 3) << "the layer-norm nodes stay";

    // Comes last because from here on the graph refuses every new op. Valid operands now fail at
    // the first step: the up product in the plain form, the norm in the other.
    g.allocation_started = true;
    const std::string frozen = "ggml cpu graph cannot add new tensors or ops after backend allocation has started (";
    expect_refused(ffn_graph(g, x, x, FfnActivation::Silu, 0.5f, kFfnLabels, up, down), "ggml_mul_mat(ff1_up)",
                   frozen + "ggml_mul_mat)");
    expect_refused(granite_ffn_half_step(g, x, 1e-5f, {op.f32(64), op.f32(64), up.weight, up.bias, down.weight, down.bias},
                                         "ff1"),
                   "ff1", frozen + "ggml_norm)");
}

TEST(FfnGraph, ActivationRefusalsNameTheirOp) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    // The wrong element type is tried while the graph still takes ops, so the type is what gets
    // refused. The wording differs by activation: SiLU names its op, ReLU gives a general message.
    ggml_tensor* half = op.t(GGML_TYPE_F16, 8);
    EXPECT_EQ(ffn_activation(g, half, FfnActivation::Silu).error().to_string(), U("ggml_silu input must be f32"));
    EXPECT_EQ(ffn_activation(g, half, FfnActivation::Relu).error().to_string(),
              U("operation requires a specific tensor element type"));
    g.allocation_started = true;
    const std::pair<FfnActivation, const char*> ops[] = {{FfnActivation::Gelu, "ggml_gelu"},
                                                         {FfnActivation::GeluErf, "ggml_gelu_erf"},
                                                         {FfnActivation::Relu, "ggml_relu"},
                                                         {FfnActivation::Silu, "ggml_silu"}};
    for (auto [activation, name] : ops) {
        // The input is f32 now, so only the frozen graph can be the cause. The reason then holds
        // just the op's name, which shows that each activation maps to its own ggml op.
        EXPECT_EQ(ffn_activation(g, op.f32(8), activation).error().reason, std::string(name));
    }
}

}  // namespace
}  // namespace vestral::nn
