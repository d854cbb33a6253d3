// A graph built and read back once: its result apart from its taps, and the stage of a failure.
#include "nn/graph_run.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// x and y in, x + y out, with 2x and 3x as taps; y goes in through the build's own upload step.
std::expected<ReadBackValues, GraphOnceError> sum(GgmlGraphRunner& runner, std::span<const float> x_values, std::span<const float> y_values,
                                                  bool refuse) {
    return read_back_once(runner, {"mark_result", "mark_tap", "prepare"}, [&](GraphBuilder& b) {
        ggml_tensor* x = declare_input(b, GGML_TYPE_F32, {3}, "x", "new_x", "set_x");
        ggml_tensor* y = declare_input(b, GGML_TYPE_F32, {3}, "y", "new_y", "set_y");
        if (refuse) b.refuse("shape_x", "x is too short");
        ReadBackGraph io{{b.add(x, y, "add_xy"), 3}, {b.scale(x, 2.0f, "double_x"), b.scale(x, 3.0f, "triple_x")}, 3, {{x, x_values, "x", "upload_x"}}};
        io.upload = [y, y_values](GraphBuilder& inputs) { inputs.upload_f32(y, y_values, "y", "upload_y"); };
        return io;
    });
}

TEST(GraphReadOnce, ReadsTheResultApartFromTheTaps) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> x{1.0f, 2.0f, 3.0f}, y{10.0f, 20.0f, 30.0f};
    auto read = sum(runner, x, y, false);
    ASSERT_TRUE(read.has_value()) << read.error().to_string("net");
    EXPECT_EQ(read->result, (std::vector<float>{11.0f, 22.0f, 33.0f}));
    EXPECT_EQ(read->taps, (std::vector<std::vector<float>>{{2.0f, 4.0f, 6.0f}, {3.0f, 6.0f, 9.0f}}));
}

// A refused build step is a build failure; of two refused uploads the f32 table's comes first.
TEST(GraphReadOnce, AFailureNamesItsStageAndStep) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> fits(3, 1.0f), too_many(4, 1.0f);
    struct Case {
        bool refuse;
        std::span<const float> x, y;
        GraphOnceError::Stage stage;
        const char* label;
    };
    const Case cases[] = {{true, fits, fits, GraphOnceError::Stage::Build, "shape_x"},
                          {false, too_many, too_many, GraphOnceError::Stage::Upload, "upload_x"},
                          {false, fits, too_many, GraphOnceError::Stage::Upload, "upload_y"}};
    for (const Case& c : cases) {
        auto failed = sum(runner, c.x, c.y, c.refuse);
        ASSERT_FALSE(failed.has_value()) << c.label;
        EXPECT_EQ(failed.error().stage, c.stage) << c.label;
        EXPECT_EQ(std::string(failed.error().label), c.label);
    }
    EXPECT_EQ(sum(runner, fits, fits, true).error().to_string("net"), "net graph step 'shape_x' failed: " + U("x is too short"));
}

}  // namespace
}  // namespace vestral::nn
