// The graph builder: its steps compute what the checked operations compute; the first refusal is
// kept with its label and text, and nothing is added to the graph after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml_runtime/graph_builder.h"
#include "graph_fixture.h"

namespace vestral::ggml_runtime {
namespace {

using namespace test;

// Drives GraphBuilder over CPU runner graphs and checks what a finished graph computes and how the
// builder behaves once a step is refused. The first test builds, uploads and then computes; the
// others read the refusal back through status() or result() and compare its label and text. Their
// operands come from a separate OperandContext, so building them adds nothing to the graph context
// whose tensors are counted.
std::string unsupported_text(const char* reason) { return std::string("ggml cpu graph input tensors are unsupported: ") + reason; }

TEST(GraphBuilder, StepsComputeWhatTheyName) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    GraphBuilder b(g);
    // ne[0] is the row length, so {3, 2} means two rows of three, and w with its three elements is
    // repeated over both rows.
    ggml_tensor* x = b.new_tensor(GGML_TYPE_F32, {3, 2}, "x", "input(x)");
    ggml_tensor* w = b.new_tensor(GGML_TYPE_F32, {3}, "w", "input(w)");
    b.set_input({x, w}, "set_input(x)");
    // (x ⊙ w + x) · 2, then the sum of each row's squares through a product with itself.
    ggml_tensor* y = b.scale(b.add(b.mul(x, w, "mul"), x, "add"), 2.0f, "scale");
    ggml_tensor* rows = b.mul_mat(y, y, "mul_mat");
    ASSERT_TRUE(b.set_output(rows, "output"));
    ASSERT_TRUE(b.status());
    // First row by hand: (1·1 + 1)·2 = 4, (2·0 + 2)·2 = 4, (3·(-1) + 3)·2 = 0.
    ASSERT_TRUE(upload_f32_input(g, x, std::vector<float>{1, 2, 3, -1, 0, 1}, "x"));
    ASSERT_TRUE(upload_f32_input(g, w, std::vector<float>{1, 0, -1}, "w"));
    auto out = compute_graph_output(g, rows, 4);
    ASSERT_TRUE(out) << out.error().to_string();
    // y = [[4, 4, 0], [-4, 0, 0]]; y·yᵀ.
    EXPECT_EQ(out->values, (std::vector<float>{32, -16, -16, 16}));
}

TEST(GraphBuilder, KeepsTheFirstRefusalAndAddsNothingAfterIt) {
    GgmlGraphRunner runner = cpu_runner();
    RunnerGraph g = begin(runner);
    OperandContext op;
    ggml_tensor* x = op.f32(8, 3);
    ggml_tensor* narrow = op.f32(3);
    GraphBuilder b(g);
    ggml_tensor* ok = b.add(x, x, "first_add");
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(ok->ne[0], 8);
    // Counted after the accepted add, so the later comparison covers only what the refused steps
    // might have added.
    const int before = tensor_count(g.context);

    // Broadcasting needs each lhs dimension to be a multiple of the rhs one; 8 is not a multiple
    // of 3.
    ggml_tensor* refused = b.mul(ok, narrow, "ggml_mul(norm_scale)");
    EXPECT_FALSE(b.ok());
    // Later steps, a later refusal of the caller's own and a later failed lookup change nothing.
    ggml_tensor* later = b.mul_mat(ok, ok, "ggml_mul_mat(later)");
    // later->ne[0] is read although the builder has already failed: steps must keep returning a
    // tensor that can be dereferenced, so callers can do shape arithmetic without checking after
    // each step.
    ggml_tensor* shaped = b.reshape_2d(later, later->ne[0] * 2, 1, "ggml_reshape_2d(later)");
    b.refuse("own_check", "a refusal after the first");
    b.take(std::unexpected(LabelledGraphError{"lookup", graph_error::unsupported("missing")}));
    EXPECT_FALSE(b.set_output(shaped, "ggml_set_output(later)"));
    EXPECT_EQ(tensor_count(g.context), before) << "a failed builder adds no tensor";
    for (ggml_tensor* t : {refused, later, shaped}) {
        EXPECT_EQ(ggml_nelements(t), 1) << "every step after the failure reads as one inert element";
    }
    EXPECT_TRUE(g.outputs.empty());

    auto status = b.status();
    ASSERT_FALSE(status);
    EXPECT_STREQ(status.error().label, "ggml_mul(norm_scale)");
    EXPECT_EQ(status.error().error.to_string(), unsupported_text("ggml_mul rhs cannot broadcast to lhs shape"));
    // A valid tensor does not hide the failure: result() still returns the first refusal.
    auto result = b.result(ok);
    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().label, "ggml_mul(norm_scale)");
}

TEST(GraphBuilder, EveryKindOfStepRecordsItsOwnLabel) {
    GgmlGraphRunner runner = cpu_runner();
    OperandContext op;
    ggml_tensor* x = op.f32(4);
    // Each case completes this text with the name of the refused call and the closing parenthesis.
    const std::string frozen = "ggml cpu graph cannot add new tensors or ops after backend allocation has started (";
    struct Case {
        const char* label;
        std::function<void(GraphBuilder&)> step;
        std::string text;
    };
    const Case cases[] = {
        {"op", [&](GraphBuilder& b) { b.silu(x, "op"); }, frozen + "ggml_silu)"},
        {"tensor", [&](GraphBuilder& b) { b.new_tensor(GGML_TYPE_I32, {2, 2}, "ids", "tensor"); }, frozen + "ggml_new_tensor_2d)"},
        {"inputs", [&](GraphBuilder& b) { b.set_input({x}, "inputs"); }, frozen + "ggml_set_input)"},
        {"effect", [&](GraphBuilder& b) { b.side_effect(x, "effect"); }, frozen + "ggml_build_forward_expand(side_effect))"},
        {"own", [&](GraphBuilder& b) { b.refuse("own", "the caller's own rule"); }, unsupported_text("the caller's own rule")},
        {"lookup",
         [&](GraphBuilder& b) { b.take(std::unexpected(LabelledGraphError{"lookup", graph_error::unsupported("missing")})); },
         unsupported_text("missing")},
    };
    for (const Case& c : cases) {
        RunnerGraph g = begin(runner);
        // Setting the flag by hand makes the graph refuse new work without a real allocation. The
        // "own" and "lookup" cases bring their own error, so their texts lack the frozen prefix.
        g.allocation_started = true;
        // Each case needs a new builder, since one that had already failed would go on reporting
        // the first case's label.
        GraphBuilder b(g);
        c.step(b);
        auto status = b.status();
        ASSERT_FALSE(status) << c.label;
        EXPECT_STREQ(status.error().label, c.label);
        EXPECT_EQ(status.error().error.to_string(), c.text) << c.label;
        g.allocation_started = false;
    }
}

}  // namespace
}  // namespace vestral::ggml_runtime
