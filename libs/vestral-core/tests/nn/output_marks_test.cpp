// Outputs marked under one label, the graph allocated for them before the inputs are filled.
#include "nn/output_marks.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Allocated when a label is given, else left to the compute; read back in order either way.
TEST(OutputMarks, AllocatesOnlyWhenAskedAndReadsBackInOrder) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> values{1.0f, 2.0f, 3.0f};
    for (const char* prepare : {"prepare", static_cast<const char*>(nullptr)}) {
        RunnerGraph g = begin(runner);
        GraphBuilder b(g);
        ggml_tensor* x = declare_input(b, GGML_TYPE_F32, {3}, "x", "new_x", "set_x");
        ggml_tensor* doubled = b.scale(x, 2.0f, "double_x");
        const OutputRequest outputs[2] = {{b.scale(doubled, 0.5f, "halve_x"), 3}, {doubled, 3}};
        mark_outputs(b, outputs, "mark", prepare);
        EXPECT_EQ(g.prepared != nullptr, prepare != nullptr);
        b.upload_f32(x, values, "x", "upload_x");
        ASSERT_TRUE(b.status().has_value());
        auto read = compute_graph_outputs_f32(g, outputs);
        ASSERT_TRUE(read.has_value()) << (prepare ? prepare : "no prepare");
        EXPECT_EQ(read->values, (std::vector<std::vector<float>>{{1.0f, 2.0f, 3.0f}, {2.0f, 4.0f, 6.0f}}));
    }
}

// A graph with nothing to read back cannot be allocated: refused under the allocation's label.
TEST(OutputMarks, AFailedAllocationKeepsItsLabel) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    GraphBuilder b(g);
    mark_outputs(b, {}, "mark", "prepare");
    ASSERT_FALSE(b.status().has_value());
    EXPECT_EQ(std::string(b.status().error().label), "prepare");
}

}  // namespace
}  // namespace vestral::nn
