// A built graph's outputs read back in order, and the step that failed named apart from the compute.
#include "nn/graph_readback.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Allocated for its outputs, or left to the compute's step buffers.
TEST(GraphReadBack, ReadsTheResultThenTheTapsInOrder) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> values{1.0f, 2.0f, 3.0f};
    // The cast gives both list elements the type const char*, since a bare nullptr would stop the
    // list's type from being deduced. Each pass begins its own graph on the shared runner.
    for (const char* prepare : {"prepare", static_cast<const char*>(nullptr)}) {
        RunnerGraph g = begin(runner);
        GraphBuilder b(g);
        ggml_tensor* x = declare_input(b, GGML_TYPE_F32, {3}, "x", "new_x", "set_x");
        ggml_tensor* doubled = b.scale(x, 2.0f, "double_x");
        // The request order is the read order: x = 1 is doubled to 2 and halved back to 1, so the
        // result reads {1, 2, 3} and the tap {2, 4, 6}. The tap is also an input of the result's
        // last step, so its values must outlive that step to be read.
        const OutputRequest outputs[2] = {{b.scale(doubled, 0.5f, "halve_x"), 3}, {doubled, 3}};
        const GraphUpload upload{x, values, "x", "upload_x"};
        auto read = read_back_outputs(b, outputs, {"mark_result", "mark_tap", prepare}, {&upload, 1});
        ASSERT_TRUE(read.has_value()) << (prepare ? prepare : "no prepare");
        EXPECT_EQ(*read, (std::vector<std::vector<float>>{{1.0f, 2.0f, 3.0f}, {2.0f, 4.0f, 6.0f}}));
    }
}

TEST(GraphReadBack, AFailedStepKeepsItsLabel) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> too_many(4, 1.0f);  // for an input of three
    // The upload is too long in both calls, so the refusing call also shows that an earlier
    // refused step keeps its label over a later bad upload.
    auto read = [&](bool refuse) {
        RunnerGraph g = begin(runner);
        GraphBuilder b(g);
        ggml_tensor* x = declare_input(b, GGML_TYPE_F32, {3}, "x", "new_x", "set_x");
        if (refuse) b.refuse("shape_x", "x is too short");
        const OutputRequest output{b.scale(x, 2.0f, "double_x"), 3};
        const GraphUpload upload{x, too_many, "x", "upload_x"};
        return read_back_outputs(b, {&output, 1}, {"mark_result", nullptr, "prepare"}, {&upload, 1});
    };
    for (auto [refuse, label] : {std::pair{true, "shape_x"}, std::pair{false, "upload_x"}}) {
        auto failed = read(refuse);
        ASSERT_FALSE(failed.has_value());
        // The step is optional, so it has to be present before its label is read below.
        ASSERT_TRUE(failed.error().step.has_value());
        EXPECT_EQ(std::string(failed.error().step->label), label);
    }
}

}  // namespace
}  // namespace vestral::nn
