// A graph built on inputs declared from a table: each input takes the type of its values and is
// filled before the graph comes back, and a failure names its stage and step.
#include "nn/graph_inputs.h"
#include "nn_fixture.h"

namespace vestral::nn {
namespace {

using namespace test;

// The same six numbers go in as f32 and as f16, and one i32 index picks a row from both. No type
// is stated in the table, so the right tensor types and equal results show that both follow from
// the value vectors.
TEST(GraphInputs, EachInputTakesItsValuesTypeAndIsFilled) {
    GgmlGraphRunner runner = cpu_runner();
    const std::vector<float> rows{1, 2, 3, 4, 5, 6};                                      // three rows of two
    const std::vector<std::uint16_t> halves{0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600};  // 1 2 3 4 5 6 in f16
    const std::vector<std::int32_t> pick{2};
    const GraphInput inputs[] = {{{2, 3}, {"rows", "new_rows", "mark_rows", "fill_rows"}, rows},
                                 {{2, 3}, {"halves", "new_halves", "mark_halves", "fill_halves"}, halves},
                                 {{1}, {"pick", "new_pick", "mark_pick", "fill_pick"}, pick}};
    // The cast is needed: a string literal and a bare nullptr give the loop's list no common type.
    for (const char* prepare : {"prepare", static_cast<const char*>(nullptr)}) {
        std::vector<ggml_type> types;
        // The callback gets the tensors in the order of the table: in[0] is rows, in[1] halves and
        // in[2] pick.
        auto built = build_graph_on_inputs(runner, {"out", prepare}, inputs, [&](GraphBuilder& b, std::span<ggml_tensor* const> in) {
            for (ggml_tensor* t : in) types.push_back(t->type);
            return std::vector{b.get_rows(in[0], in[2], "rows_2"), b.get_rows(in[1], in[2], "halves_2")};
        });
        ASSERT_TRUE(built.has_value()) << built.error().to_string("net");
        EXPECT_EQ(types, (std::vector{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I32}));
        // Allocated before the uploads only when asked.
        EXPECT_EQ(built->graph.prepared != nullptr, prepare != nullptr);
        // Each request asks for two values, one row. Index 2 is the third row, so both outputs are
        // 5, 6. The f16 row can be read as f32 because ggml's get_rows converts it. Nothing is
        // uploaded here, so the values must already be in place.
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
        // A reference to one of the two vectors above, which outlive the table of cases.
        const std::vector<float>& values;
        GraphOnceError::Stage stage;
        const char* label;
    };
    // The input holds three values, so four cannot be uploaded. The middle case has both faults
    // and must report the build step, since the graph is built before anything is uploaded.
    const Case cases[] = {{"a refused step", true, three, GraphOnceError::Stage::Build, "shape_x"},
                          {"a refused step before a refused upload", true, four, GraphOnceError::Stage::Build, "shape_x"},
                          {"a refused upload", false, four, GraphOnceError::Stage::Upload, "fill_x"}};
    for (const Case& c : cases) {
        const GraphInput x{{3}, {"x", "new_x", "mark_x", "fill_x"}, c.values};
        auto built = build_graph_on_inputs(runner, {"out", "prepare"}, {&x, 1}, [&](GraphBuilder& b, std::span<ggml_tensor* const> in) {
            // A refusal doesn't leave the callback: it goes on to the scale and returns normally,
            // and the builder still reports shape_x afterwards.
            if (c.refuse) b.refuse("shape_x", "x is too short");
            return std::vector{b.scale(in[0], 2.0f, "double_x")};
        });
        ASSERT_FALSE(built.has_value()) << c.what;
        EXPECT_EQ(built.error().stage, c.stage) << c.what;
        EXPECT_EQ(std::string(built.error().label), c.label) << c.what;
    }
}

}  // namespace
}  // namespace vestral::nn
