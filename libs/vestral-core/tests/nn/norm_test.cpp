// Layer and RMS norm against the torch goldens, and their refusals in check order.
#include <cmath>
#include <limits>

#include "nn/norm.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Refusals of the norm op, the weight product and the bias sum come back under these three labels
// in turn. The RMS norm shares the first one, although it names the layer norm.
constexpr NormStageLabels kNormLabels{"ggml_norm(layer_norm)", "ff1_norm", "ff1_norm_shift"};

TEST(Norms, MatchTorchForOneSevenAndThirtyThreeRows) {
    Goldens golden = Goldens::load("norm.bin");
    // Each row is normalised on its own, so the first rows of one golden are also the right answer
    // for a shorter input.
    for (size_t rows : {1u, 7u, 33u}) {
        GgmlGraphRunner runner = cpu_runner();
        RunnerGraph g = begin(runner);
        Inputs in{g};
        ggml_tensor* x = in.add(leading_rows(golden["x"], rows), 64, static_cast<int64_t>(rows));
        ggml_tensor* w = in.add(golden["weight"]);
        ggml_tensor* b = in.add(golden["bias"]);
        auto layer = layer_norm_graph(g, x, 1e-5f, w, b, kNormLabels);
        auto rms = rms_norm_graph(g, x, 1e-5f, w, kNormLabels);
        // Fatal, because both results are dereferenced next.
        ASSERT_TRUE(layer && rms);
        auto out = in.compute({layer->tensor, rms->tensor});
        expect_close(out[0], leading_rows(golden["layer_norm"], rows), 1e-4, "layer norm");
        expect_close(out[1], leading_rows(golden["rms_norm"], rows), 1e-4, "rms norm");
    }
}

TEST(Norms, RefusalsFollowTheCheckOrder) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    ggml_tensor* x = op.f32(8, 3);
    ggml_tensor* w = op.f32(8);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Taken to show that refused calls add no tensor to the graph. The f16 operand below is made
    // after this count, so it has to live outside the graph's context for the later comparison to
    // hold.
    const int before = tensor_count(g.context);
    // Zero of either sign is not positive, and infinity is positive but not finite, so both halves
    // of the rule are exercised.
    for (float eps : {0.0f, -0.0f, -1e-5f, inf, nan}) {
        expect_refused(layer_norm_graph(g, x, eps, w, w, kNormLabels), "ggml_norm(layer_norm)",
                       U("ggml_norm epsilon must be finite and positive"));
        expect_refused(rms_norm_graph(g, x, eps, w, kNormLabels), "ggml_norm(layer_norm)",
                       U("ggml_rms_norm epsilon must be finite and positive"));
    }
    // The type is looked at before the epsilon.
    ggml_tensor* half = op.t(GGML_TYPE_F16, 8, 3);
    // Both the type and the epsilon are wrong here; the text tells which check ran first.
    expect_refused(layer_norm_graph(g, half, nan, w, w, kNormLabels), "ggml_norm(layer_norm)", U("ggml_norm input must be f32"));
    expect_refused(rms_norm_graph(g, half, nan, w, kNormLabels), "ggml_norm(layer_norm)", U("ggml_rms_norm input must be f32"));
    EXPECT_EQ(tensor_count(g.context), before);

    // The smallest positive float is accepted: the rule is above zero, with no lower threshold.
    const float subnormal = std::numeric_limits<float>::denorm_min();
    EXPECT_TRUE(layer_norm_graph(g, x, subnormal, w, w, kNormLabels));
    EXPECT_TRUE(rms_norm_graph(g, x, subnormal, w, kNormLabels));
    EXPECT_TRUE(layer_norm_graph(g, x, 1e-5f, x, x, kNormLabels)) << "a weight of the full shape broadcasts";

    // A width of 3 does not divide 8, so it cannot be repeated over a row. The bias case below
    // keeps a fitting weight so that the product passes and the sum refuses.
    ggml_tensor* narrow = op.f32(3);
    expect_refused(layer_norm_graph(g, x, 1e-5f, narrow, w, kNormLabels), "ff1_norm",
                   U("ggml_mul rhs cannot broadcast to lhs shape"));
    expect_refused(rms_norm_graph(g, x, 1e-5f, narrow, kNormLabels), "ff1_norm", U("ggml_mul rhs cannot broadcast to lhs shape"));
    expect_refused(layer_norm_graph(g, x, 1e-5f, w, narrow, kNormLabels), "ff1_norm_shift",
                   U("ggml_add rhs cannot broadcast to lhs shape"));

    // Set by hand in place of a real allocation. The operands below are wrong in type and epsilon
    // too, so the text shows that the frozen graph is checked first. The flag stays set, so this
    // part comes last.
    g.allocation_started = true;
    const std::string frozen = "ggml cpu graph cannot add new tensors or ops after backend allocation has started (";
    expect_refused(layer_norm_graph(g, half, nan, w, w, kNormLabels), "ggml_norm(layer_norm)", frozen + "ggml_norm)");
    expect_refused(rms_norm_graph(g, half, nan, w, kNormLabels), "ggml_norm(layer_norm)", frozen + "ggml_rms_norm)");
}

}  // namespace
}  // namespace vestral::nn
