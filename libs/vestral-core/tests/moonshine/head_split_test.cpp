// The decoder's and encoder's head layouts: which split a projection takes for a token count and a
// sequence count, and the step that names a refused shape.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../graph/graph_fixture.h"
#include "models/moonshine/blocks.h"

namespace vestral::models::moonshine {
namespace {

using ggml_runtime::RunnerGraph;
using Split = std::function<ggml_tensor*(GraphBuilder&, ggml_tensor* x, ggml_tensor* positions)>;

// Head width 4, two heads: d_model 8; three tokens where a case has several.
MoonshineGeometry geometry() {
    // The rotary width is half the head width, and the head count times the head width gives back
    // d_model: 2 * 4 = 8.
    MoonshineGeometry g;
    g.d_model = 8;
    g.n_heads = 2;
    g.head_dim = 4;
    g.rotary_dim = 2;
    g.max_ctx = 16;
    g.rope_theta = 10000.0f;
    return g;
}

// One row of the layout table. `columns` has to equal T * n_seq, because each token of each
// sequence owns one column: the prefill of three tokens for two sequences has 6.
struct Case {
    const char* name;
    Split split;
    std::uint64_t columns;             // of the projection, d_model rows each
    std::vector<std::int64_t> heads;   // [head_dim, T, heads, n_seq]
    const char* refused_at;            // the label when the projection is two elements short per column
};

std::vector<Case> cases() {
    const MoonshineGeometry geo = geometry();
    // A step has T fixed at 1 and names its layout directly, while `prefill` below gets its layout
    // from `projection_heads(t)`, which puts that choice under test too.
    auto step = [](std::uint64_t n_seq) {
        return [n_seq](GraphBuilder& b, ggml_tensor* x, ggml_tensor*) { return split_heads(b, x, 4, 2, 1, n_seq, kStepHeads, "v"); };
    };
    auto prefill = [](std::uint64_t t, std::uint64_t n_seq) {
        return [t, n_seq](GraphBuilder& b, ggml_tensor* x, ggml_tensor*) { return split_heads(b, x, 4, 2, t, n_seq, projection_heads(t), "v"); };
    };
    // `geo` is copied into the returned closure, but the layout is held by reference, so it must
    // outlive the closure; both callers pass a named constant. The rotation gets t * n_seq
    // columns, one position each, before the heads are split.
    auto rotated = [geo](std::uint64_t t, std::uint64_t n_seq, const HeadLayout& l) {
        return [geo, t, n_seq, &l](GraphBuilder& b, ggml_tensor* x, ggml_tensor* p) {
            return split_heads(b, rope_rows(b, geo, x, p, t * n_seq, "q"), 4, 2, t, n_seq, l, "q");
        };
    };
    auto rope_step = [rotated](std::uint64_t n_seq) { return rotated(1, n_seq, kRotatedStepHeads); };
    auto rope_prefill = [rotated](std::uint64_t t, std::uint64_t n_seq) { return rotated(t, n_seq, kRotatedPrefillHeads); };
    // The rotated rows expect the rope reshape as their refusal, whatever their layout, because
    // `rope_rows` runs before `split_heads` and the first failure is the one reported. A one-token
    // prefill of two sequences expects the step's batch label, not the prefill one.
    return {
                {"step, one sequence", step(1), 1, {4, 1, 2, 1}, "ggml_reshape_3d(attn)"},
        {"step, two sequences", step(2), 2, {4, 1, 2, 2}, "ggml_reshape_4d(batch_attn)"},
        {"prefill, one sequence", prefill(3, 1), 3, {4, 3, 2, 1}, "ggml_reshape_3d(attn)"},
        {"prefill of one token, two sequences", prefill(1, 2), 2, {4, 1, 2, 2}, "ggml_reshape_4d(batch_attn)"},
        {"prefill, two sequences", prefill(3, 2), 6, {4, 3, 2, 2}, "ggml_reshape_4d(prefill_attn)"},
        {"rotated step, one sequence", rope_step(1), 1, {4, 1, 2, 1}, "ggml_reshape_3d(rope)"},
        {"rotated step, two sequences", rope_step(2), 2, {4, 1, 2, 2}, "ggml_reshape_3d(rope)"},
        {"rotated prefill, one sequence", rope_prefill(3, 1), 3, {4, 3, 2, 1}, "ggml_reshape_3d(rope)"},
        {"rotated prefill, two sequences", rope_prefill(3, 2), 6, {4, 3, 2, 2}, "ggml_reshape_3d(rope)"},
    };
}

// The split of `rows` × columns f32 values, and the builder's first failure label (empty when none).
std::pair<ggml_tensor*, std::string> split_of(ggml_runtime::GgmlGraphRunner& runner, const Case& c, std::uint64_t rows) {
    // The graph is only built here, not computed: the tests look at the shape, the strides and the
    // label.
    RunnerGraph g = ggml_runtime::test::begin(runner);
    GraphBuilder b(g);
    ggml_tensor* x = b.new_input(GGML_TYPE_F32, {rows, c.columns}, "x", "x");
    ggml_tensor* positions = b.new_input(GGML_TYPE_I32, {c.columns}, "positions", "positions");
    ggml_tensor* heads = c.split(b, x, positions);
    auto status = b.status();
    return {heads, status ? std::string() : status.error().label};
}

TEST(MoonshineHeads, EachSplitTakesTheLayoutOfItsTokenAndSequenceCounts) {
    auto runner = ggml_runtime::test::cpu_runner();
    for (const Case& c : cases()) {
        const auto [heads, failed] = split_of(runner, c, 8);
        // This has to stop the test before `heads` is dereferenced below, since a refused split
        // need not give a usable tensor.
        ASSERT_EQ(failed, "") << c.name;
        // A ggml tensor has four extents, with unused ones set to 1, hence the trailing 1 for a
        // single sequence.
        EXPECT_EQ(std::vector<std::int64_t>(heads->ne, heads->ne + 4), c.heads) << c.name;
        // The extents alone would also match a permuted view whose strides are out of order.
        EXPECT_TRUE(ggml_is_contiguous(heads)) << c.name;
    }
}

TEST(MoonshineHeads, ARefusedShapeNamesTheSplitsReshape) {
    auto runner = ggml_runtime::test::cpu_runner();
    // Six rows instead of 8 leave too few values for the layout: 6 * 6 = 36 where [4, 3, 2, 2]
    // needs 48.
    for (const Case& c : cases()) EXPECT_EQ(split_of(runner, c, 6).second, c.refused_at) << c.name;
}

TEST(MoonshineHeads, AContextBeyondTheRotaryBoundIsRefusedAtItsParameters) {
    auto runner = ggml_runtime::test::cpu_runner();
    MoonshineGeometry geo = geometry();
    // 2^31 is one more than a signed 32-bit integer holds. The projection keeps its proper 8 rows,
    // so the context length is the only thing left to refuse.
    geo.max_ctx = std::uint64_t{1} << 31;
    const auto rotated_step = [&](GraphBuilder& b, ggml_tensor* x, ggml_tensor* p) {
        return split_heads(b, rope_rows(b, geo, x, p, 1, "q"), 4, 2, 1, 1, kRotatedStepHeads, "q");
    };
    // `split_of` reads just the split and the column count, so the other members stay empty.
    const Case c{"", rotated_step, 1, {}, ""};
    EXPECT_EQ(split_of(runner, c, 8).second, "rope_params");
}

}  // namespace
}  // namespace vestral::models::moonshine
