// Running a built graph: where a graph computed once failed, told apart for the callers that word
// build and upload failures differently; a built graph's outputs read back in order, and the step
// that failed named apart from the compute; a graph built on inputs declared from a table, each
// input taking the type of its values and filled before the graph comes back; a graph read back
// once, its result apart from its taps.
#include "ggml_runtime/graph_stage_error.h"
#include "nn/graph_run.h"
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

// i32 inputs go in before the f32 ones or after them: the rows they pick are read back, and when
// both are refused the first upload is the step named.
TEST(GraphOnce, TakesI32InputsBeforeOrAfterTheF32Ones) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> table = {1, 2, 3, 4, 5, 6}, too_many(7, 0.0f);  // three rows of two
    const std::vector<std::int32_t> picks = {2, 0}, three_picks = {2, 0, 1};
    for (const bool before : {true, false}) {
        auto graph = [&](std::span<const std::int32_t> ids, std::span<const float> values) {
            return compute_graph_once(runner, [&](GraphBuilder& b) {
                ggml_tensor* t = b.new_input(GGML_TYPE_F32, {2, 3}, "table", "new_table");
                ggml_tensor* i = b.new_input(GGML_TYPE_I32, {2}, "picks", "new_picks");
                GraphOnce io{.outputs = {b.get_rows(t, i, "pick")}, .uploads = {{t, values, "table", "upload_table"}}};
                (before ? io.i32_uploads : io.index_uploads).push_back({i, ids, "picks", "upload_picks"});
                return io;
            });
        };
        auto read = graph(picks, table);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->next(), (std::vector<float>{5, 6, 1, 2}));
        auto refused = graph(three_picks, too_many);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().stage, GraphOnceError::Stage::Upload);
        EXPECT_EQ(std::string(refused.error().label), before ? "upload_picks" : "upload_table");
    }
}

// Allocated for its outputs, or left to the compute's step buffers.
TEST(GraphReadBack, ReadsTheResultThenTheTapsInOrder) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> values{1.0f, 2.0f, 3.0f};
    for (const bool step_buffers : {false, true}) {
        for (const char* prepare : {"prepare", static_cast<const char*>(nullptr)}) {
            RunnerGraph g = begin(runner);
            GraphBuilder b(g);
            ggml_tensor* x = declare_input(b, GGML_TYPE_F32, {3}, "x", "new_x", "set_x");
            ggml_tensor* doubled = b.scale(x, 2.0f, "double_x");
            const OutputRequest outputs[2] = {{b.scale(doubled, 0.5f, "halve_x"), 3}, {doubled, 3}};
            const GraphUpload upload{x, values, "x", "upload_x"};
            auto read = read_back_outputs(b, outputs, {"mark_result", "mark_tap", prepare}, {&upload, 1}, step_buffers);
            ASSERT_TRUE(read.has_value()) << (prepare ? prepare : "no prepare");
            EXPECT_EQ(*read, (std::vector<std::vector<float>>{{1.0f, 2.0f, 3.0f}, {2.0f, 4.0f, 6.0f}}));
            // Allocated before the compute only when asked, in step buffers only when asked.
            EXPECT_EQ(g.prepared != nullptr, prepare != nullptr);
            if (prepare) {
                EXPECT_EQ(g.step_buffer != nullptr, step_buffers);
            }
        }
    }
}

TEST(GraphReadBack, AFailedStepKeepsItsLabel) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> too_many(4, 1.0f);  // for an input of three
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
        ASSERT_TRUE(failed.error().step.has_value());
        EXPECT_EQ(std::string(failed.error().step->label), label);
    }
}

TEST(GraphInputs, EachInputTakesItsValuesTypeAndIsFilled) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> rows{1, 2, 3, 4, 5, 6};                                      // three rows of two
    const std::vector<std::uint16_t> halves{0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600};  // 1 2 3 4 5 6 in f16
    const std::vector<std::int32_t> pick{2};
    const GraphInput inputs[] = {{{2, 3}, {"rows", "new_rows", "mark_rows", "fill_rows"}, rows},
                                 {{2, 3}, {"halves", "new_halves", "mark_halves", "fill_halves"}, halves},
                                 {{1}, {"pick", "new_pick", "mark_pick", "fill_pick"}, pick}};
    for (const char* prepare : {"prepare", static_cast<const char*>(nullptr)}) {
        std::vector<ggml_type> types;
        auto built = build_graph_on_inputs(runner, {"out", prepare}, inputs, [&](GraphBuilder& b, std::span<ggml_tensor* const> in) {
            for (ggml_tensor* t : in) types.push_back(t->type);
            return std::vector{b.get_rows(in[0], in[2], "rows_2"), b.get_rows(in[1], in[2], "halves_2")};
        });
        ASSERT_TRUE(built.has_value()) << built.error().to_string("net");
        EXPECT_EQ(types, (std::vector{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I32}));
        // Allocated before the uploads only when asked.
        EXPECT_EQ(built->graph.prepared != nullptr, prepare != nullptr);
        const OutputRequest requests[] = {{built->outputs[0], 2}, {built->outputs[1], 2}};
        auto computed = compute_graph_outputs_f32(built->graph, requests);
        ASSERT_TRUE(computed.has_value()) << computed.error().to_string();
        EXPECT_EQ(computed->values[0], (std::vector<float>{5, 6}));
        EXPECT_EQ(computed->values[1], (std::vector<float>{5, 6}));
    }
}

TEST(GraphInputs, AFailureNamesItsStageAndStep) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> three(3, 1.0f), four(4, 1.0f);
    struct Case {
        const char* what;
        bool refuse;
        const std::vector<float>& values;
        GraphOnceError::Stage stage;
        const char* label;
    };
    const Case cases[] = {{"a refused step", true, three, GraphOnceError::Stage::Build, "shape_x"},
                          {"a refused step before a refused upload", true, four, GraphOnceError::Stage::Build, "shape_x"},
                          {"a refused upload", false, four, GraphOnceError::Stage::Upload, "fill_x"}};
    for (const Case& c : cases) {
        const GraphInput x{{3}, {"x", "new_x", "mark_x", "fill_x"}, c.values};
        auto built = build_graph_on_inputs(runner, {"out", "prepare"}, {&x, 1}, [&](GraphBuilder& b, std::span<ggml_tensor* const> in) {
            if (c.refuse) b.refuse("shape_x", "x is too short");
            return std::vector{b.scale(in[0], 2.0f, "double_x")};
        });
        ASSERT_FALSE(built.has_value()) << c.what;
        EXPECT_EQ(built.error().stage, c.stage) << c.what;
        EXPECT_EQ(std::string(built.error().label), c.label) << c.what;
    }
}

// A read-back allocates its graph with a direct allocator, whose intermediates share memory once
// read; a graph built on inputs takes a step buffer.
TEST(GraphRun, OnlyAReadBackAllocatesWithoutAStepBuffer) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> values{1.0f, 2.0f, 3.0f};
    RunnerGraph g = begin(runner);
    GraphBuilder b(g);
    ggml_tensor* x = declare_input(b, GGML_TYPE_F32, {3}, "x", "new_x", "set_x");
    const OutputRequest output{b.scale(x, 2.0f, "double_x"), 3};
    const GraphUpload upload{x, values, "x", "upload_x"};
    ASSERT_TRUE(place_outputs(b, {&output, 1}, {"mark_result", nullptr, "prepare"}, {&upload, 1}));
    EXPECT_TRUE(g.direct_gallocr != nullptr && g.step_buffer == nullptr);
    const GraphInput input{{3}, {"x", "new_x", "mark_x", "fill_x"}, values};
    auto built = build_graph_on_inputs(runner, {"out", "prepare"}, {&input, 1}, [](GraphBuilder& on, std::span<ggml_tensor* const> in) {
        return std::vector{on.scale(in[0], 2.0f, "double_x")};
    });
    ASSERT_TRUE(built.has_value()) << built.error().to_string("net");
    EXPECT_TRUE(built->graph.step_buffer != nullptr && built->graph.direct_gallocr == nullptr);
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

// A graph with nothing to read back cannot be allocated: refused under the allocation's label.
TEST(GraphReadBack, AFailedAllocationKeepsItsLabel) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    GraphBuilder b(g);
    EXPECT_FALSE(place_outputs(b, {}, {"mark", "mark", "prepare"}, {}, true));
    ASSERT_FALSE(b.status().has_value());
    EXPECT_EQ(std::string(b.status().error().label), "prepare");
}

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
