// Where a graph computed once failed, told apart for the callers that word build and upload
// failures differently.
#include "nn/graph_once.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

TEST(GraphOnce, AFailureNamesItsStageAndStep) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> too_many(4, 1.0f);  // for an input of three
    auto graph = [&](bool refuse) {
        return compute_graph_once(runner, [&](GraphBuilder& b) {
            ggml_tensor* x = b.new_input(GGML_TYPE_F32, {3, 1, 1, 1}, "x", "new_x");
            if (refuse) b.refuse("shape_x", "x is too short");
            return GraphOnce{{b.scale(x, 2.0f, "double_x")}, {{x, too_many, "x", "upload_x"}}};
        });
    };
    auto built = graph(true);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().stage, GraphOnceError::Stage::Build);
    EXPECT_EQ(built.error().to_string("net"), "net graph step 'shape_x' failed: " + U("x is too short"));
    auto uploaded = graph(false);
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_EQ(uploaded.error().stage, GraphOnceError::Stage::Upload);
    EXPECT_EQ(std::string(uploaded.error().label), "upload_x");
}

}  // namespace
}  // namespace vestral::nn
