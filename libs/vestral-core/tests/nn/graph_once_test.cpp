// Where a graph computed once failed, told apart for the callers that word build and upload
// failures differently.
#include "ggml_runtime/graph_stage_error.h"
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

TEST(GraphOnce, UploadsOfOtherTypesComeAfterTheF32OnesAndARefusedOneIsAnUploadStep) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> table{1.0f, 2.0f, 3.0f};
    auto graph = [&](std::vector<std::int32_t> rows) {
        return compute_graph_once(runner, [&, rows](GraphBuilder& b) {
            ggml_tensor* x = b.new_input(GGML_TYPE_F32, {1, 3}, "table", "new_table");
            ggml_tensor* at = b.new_input(GGML_TYPE_I32, {2}, "rows", "new_rows");
            GraphOnce io{{b.get_rows(x, at, "pick")}, {{x, table, "table", "upload_table"}}};
            io.upload = [at, rows](GraphBuilder& up) { up.upload_i32(at, rows, "rows", "upload_rows"); };
            return io;
        });
    };
    auto picked = graph({2, 0});
    ASSERT_TRUE(picked.has_value()) << picked.error().to_string("net");
    EXPECT_EQ(picked->next(), (std::vector<float>{3.0f, 1.0f}));
    auto refused = graph({2, 0, 1});  // for an input of two
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, GraphOnceError::Stage::Upload);
    EXPECT_EQ(std::string(refused.error().label), "upload_rows");
    // A stage error words the step's own refusal.
    const auto worded = stage_error<ggml_runtime::GraphStageError<"net">>(refused.error());
    EXPECT_EQ(worded.to_string(), "net graph build failed at 'upload_rows': " + refused.error().cause);
}

}  // namespace
}  // namespace vestral::nn
