// Where a graph computed once failed, told apart for the callers that word build and upload
// failures differently.
#include "ggml_runtime/graph_stage_error.h"
#include "nn/graph_once.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// Here the callback declares its input itself and returns the outputs with the uploads they need.
// Both runs hand four values to an input of three. With the refused step the build error wins and
// the upload is not the one reported; without it the upload fails under its own label.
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

// The i32 inputs go in before the f32 ones: the rows they pick are read back, and when both are
// refused the i32 upload is the step named.
TEST(GraphOnce, TakesI32InputsBeforeTheF32Ones) {
    GgmlGraphRunner runner = cpu_runner();
    // Seven values are one more than the 2 × 3 table holds, and three picks are one more than
    // their input takes, so the last run has two uploads to refuse.
    const std::vector<float> table = {1, 2, 3, 4, 5, 6}, too_many(7, 0.0f);  // three rows of two
    const std::vector<std::int32_t> picks = {2, 0}, three_picks = {2, 0, 1};
    auto graph = [&](std::span<const std::int32_t> ids, std::span<const float> values) {
        return compute_graph_once(runner, [&](GraphBuilder& b) {
            ggml_tensor* t = b.new_input(GGML_TYPE_F32, {2, 3}, "table", "new_table");
            ggml_tensor* i = b.new_input(GGML_TYPE_I32, {2}, "picks", "new_picks");
            // Designated initialisers must follow the order in which the fields are declared.
            // Fields left out keep their defaults.
            return GraphOnce{.outputs = {b.get_rows(t, i, "pick")}, .uploads = {{t, values, "table", "upload_table"}},
                             .i32_uploads = {{i, ids, "picks", "upload_picks"}}};
        });
    };
    auto read = graph(picks, table);
    ASSERT_TRUE(read.has_value());
    // Index 2 gives the third row and index 0 the first, laid out one after the other in a single
    // vector.
    EXPECT_EQ(read->next(), (std::vector<float>{5, 6, 1, 2}));
    auto refused = graph(three_picks, too_many);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, GraphOnceError::Stage::Upload);
    EXPECT_EQ(std::string(refused.error().label), "upload_picks");
}

TEST(GraphOnce, UploadsOfOtherTypesComeAfterTheF32OnesAndARefusedOneIsAnUploadStep) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> table{1.0f, 2.0f, 3.0f};
    auto graph = [&](std::vector<std::int32_t> rows) {
        // rows is copied into this callback and again into the upload hook, so the hook doesn't
        // depend on a variable of the enclosing calls.
        return compute_graph_once(runner, [&, rows](GraphBuilder& b) {
            ggml_tensor* x = b.new_input(GGML_TYPE_F32, {1, 3}, "table", "new_table");
            ggml_tensor* at = b.new_input(GGML_TYPE_I32, {2}, "rows", "new_rows");
            GraphOnce io{{b.get_rows(x, at, "pick")}, {{x, table, "table", "upload_table"}}};
            // The hook runs after this callback has returned, so it holds the tensor pointer and
            // the ids by value; a reference to the local pointer would dangle. It reports through
            // the builder it is handed, which is how a refusal here still counts as an upload
            // step.
            io.upload = [at, rows](GraphBuilder& up) { up.upload_i32(at, rows, "rows", "upload_rows"); };
            return io;
        });
    };
    auto picked = graph({2, 0});
    ASSERT_TRUE(picked.has_value()) << picked.error().to_string("net");
    // The table has three rows of one value, so rows 2 and 0 read 3 and 1.
    EXPECT_EQ(picked->next(), (std::vector<float>{3.0f, 1.0f}));
    auto refused = graph({2, 0, 1});  // for an input of two
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, GraphOnceError::Stage::Upload);
    EXPECT_EQ(std::string(refused.error().label), "upload_rows");
    // A stage error words the step's own refusal.
    const auto worded = stage_error<ggml_runtime::GraphStageError<"net">>(refused.error());
    // The stage is not part of this wording: a failed upload also reads "graph build failed at",
    // and only the label tells which step it was.
    EXPECT_EQ(worded.to_string(), "net graph build failed at 'upload_rows': " + refused.error().cause);
}

TEST(GraphOnce, IndexInputsGoUpAfterTheValues) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> table{1, 2, 3, 4, 5, 6};  // three rows of two
    auto graph = [&](const std::vector<std::int32_t>& ids) {
        // The ids go through index_uploads, a list apart from i32_uploads. The table always fits,
        // so in the refused run the ids are the only upload that can fail: three for an input of
        // two.
        return compute_graph_once(runner, [&](GraphBuilder& b) {
            ggml_tensor* rows = b.new_input(GGML_TYPE_F32, {2, 3}, "table", "new_table");
            ggml_tensor* at = b.new_input(GGML_TYPE_I32, {2}, "ids", "new_ids");
            return GraphOnce{.outputs = {b.get_rows(rows, at, "gather")},
                             .uploads = {{rows, table, "table", "upload_table"}},
                             .index_uploads = {{at, ids, "ids", "upload_ids"}}};
        });
    };
    auto gathered = graph({2, 0});
    ASSERT_TRUE(gathered.has_value());
    EXPECT_EQ(gathered->next(), (std::vector<float>{5, 6, 1, 2}));
    auto refused = graph({2, 0, 1});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, GraphOnceError::Stage::Upload);
    EXPECT_EQ(std::string(refused.error().label), "upload_ids");
}

}  // namespace
}  // namespace vestral::nn
