// The one-token step graph over a small chain that reads every input (token, row, position and the
// mask over the cache rows) against a host recompute: one and two sequences, the top-1 form, a
// graph computed again with new inputs, the session's node capacity, the refusals with the family's labels, poisoning,
// and when a kept step is built again.
#include <cmath>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_stage_error.h"
#include "nn/one_token_step.h"
#include "nn_fixture.h"

namespace vestral::nn::one_token_test {
namespace {

using namespace test;

// The vocabulary and the cache rows are one width, so the mask's softmax adds to the logits.
constexpr uint64_t kWidth = 8;

// No string is used twice, so a label in a refusal points at a single step: a wrong token count
// has to report t_token_stage, not t_token or t_token_up.
constexpr OneTokenGraphLabels kLabels{"t_session",
                                      {"t_token", "t_token_new", "t_token_mark", {"t_token_up", "t_token_stage"}},
                                      {"t_row", "t_row_new", "t_row_mark", {"t_row_up", "t_row_stage"}},
                                      {"t_position", "t_position_new", "t_position_mark", {"t_position_up", "t_position_stage"}},
                                      {"t_mask", "t_mask_new", "t_mask_mark", {"t_mask_up", "t_mask_stage"}},
                                      "t_top1",
                                      "t_output",
                                      "t_prepare"};
// Taken from the build labels, with one added for the mask's contents. Too many visible rows are
// reported under t_mask_values, a wrong number of counts under t_mask_stage.
constexpr OneTokenUploadLabels kUploads = one_token_upload_labels(kLabels, "t_mask_values");

// Fills the tables and feeds the host recompute, so both sides start from the same floats. With
// indices below 8, 13 * row + 7 * column never repeats within a table, so reading a wrong cell
// changes the result. Table 1, row 0, column 2 is 2 * sin(112).
float table_value(uint64_t table, uint64_t row, uint64_t column) {
    return std::sin(static_cast<float>(1 + table * 97 + row * 13 + column * 7)) * static_cast<float>(table + 1);
}

// Three tables [kWidth, kWidth] resident beside the graph: by token, by row and by position.
struct Tables {
    // Holds the storage behind the three tensors, so a Tables object must stay alive while steps
    // built on it run.
    StaticTensorArena arena;
    ggml_tensor* by[3];
};

Tables tables(GgmlGraphRunner& runner) {
    // Sized for the three table tensors.
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(3));
    EXPECT_TRUE(arena) << (arena ? "" : arena.error().to_string());
    Tables t{std::move(*arena), {}};
    for (uint64_t i = 0; i < 3; ++i) t.by[i] = *arena_new_tensor_2d_f32(t.arena, kWidth, kWidth, "t_table");
    for (uint64_t i = 0; i < 3; ++i) {
        std::vector<float> values(kWidth * kWidth);
        // ggml keeps the first axis contiguous, so k counts along a row: k = 19 is row 2, column
        // 3.
        for (uint64_t k = 0; k < values.size(); ++k) values[k] = table_value(i, k / kWidth, k % kWidth);
        EXPECT_TRUE(upload_static_f32(t.arena, t.by[i], values, "t_table"));
    }
    return t;
}

// logits = T0[token] + T1[row] + T2[position] + softmax(T0[token] over the visible rows).
std::expected<ggml_tensor*, std::string> chain(GraphBuilder& b, const Tables& t, const OneTokenStepInputs& in, uint64_t n_seq) {
    // One table row per sequence, giving [kWidth, n_seq].
    ggml_tensor* by_token = b.get_rows(t.by[0], in.token, "t_by_token");
    // Row lookup takes a flat list of indices, so the row input is reshaped to one index per
    // sequence.
    ggml_tensor* by_row = b.get_rows(t.by[1], b.reshape_1d(in.row, n_seq, "t_row_flat"), "t_by_row");
    ggml_tensor* by_position = b.get_rows(t.by[2], in.position, "t_by_position");
    // Each sequence gets its own place on the fourth axis, so the softmax runs over its kWidth
    // scores with its own part of the mask. Scale 1 and bias 0 leave the scores as they are.
    ggml_tensor* attended = b.soft_max_ext(b.reshape_4d(by_token, kWidth, 1, 1, n_seq, "t_scores"), in.mask, 1.0f, 0.0f, "t_softmax");
    ggml_tensor* sum = b.add(b.add(by_token, by_row, "t_sum_row"), by_position, "t_sum_position");
    // Brought back to [kWidth, n_seq] to match the sum.
    return b.add(sum, b.reshape_2d(attended, kWidth, n_seq, "t_attended"), "t_logits");
}

// The third table is read with the row as well, so a step must feed the row number as its
// position. Columns from visible on get no softmax share; with one visible column, column 0 gets
// exactly 1.
std::vector<float> host_logits(int32_t token, int32_t row, uint64_t visible) {
    std::vector<float> out(kWidth);
    float peak = -INFINITY, total = 0;
    // The peak is subtracted before exp to keep the exponentials at or below 1. It cancels in the
    // quotient.
    for (uint64_t j = 0; j < visible; ++j) peak = std::max(peak, table_value(0, token, j));
    for (uint64_t j = 0; j < visible; ++j) total += std::exp(table_value(0, token, j) - peak);
    for (uint64_t j = 0; j < kWidth; ++j) {
        const float soft = j < visible ? std::exp(table_value(0, token, j) - peak) / total : 0.0f;
        out[j] = table_value(0, token, j) + table_value(1, row, j) + table_value(2, row, j) + soft;
    }
    return out;
}

// Builds a step over the chain for n_seq sequences and kWidth cache rows. Errors become "label:
// text", so a failed assertion names the refused step.
std::expected<OneTokenStep, std::string> build(GgmlGraphRunner& runner, const Tables& t, uint64_t n_seq, bool top1) {
    auto to_error = [](const LabelledGraphError& e) { return std::string(e.label) + ": " + e.error.to_string(); };
    return build_one_token_step<std::string>(runner, {n_seq, kWidth, top1}, kLabels, to_error,
                                             [&](GraphBuilder& b, const OneTokenStepInputs& in) { return chain(b, t, in, n_seq); });
}

TEST(OneTokenStep, StepsEqualTheHostRecomputeForOneAndTwoSequences) {
    GgmlGraphRunner runner = cpu_runner();
    Tables t = tables(runner);
    struct Step {
        std::vector<int32_t> tokens, rows;
        // How many leading cache rows each sequence may attend.
        std::vector<uint64_t> visible;
    };
    struct Case {
        uint64_t n_seq;
        std::vector<Step> steps;  // on one graph, each computed again with its own inputs
    };
    // In the two-sequence case the second sequence goes from 8 visible rows to 1, so a mask left
    // over from the step before would show in the logits.
    const Case cases[] = {
        {1, {{{3}, {0}, {1}}, {{5}, {1}, {2}}, {{1}, {6}, {7}}}},
        {2, {{{1, 6}, {2, 7}, {3, 8}}, {{4, 0}, {3, 0}, {4, 1}}}},
    };
    for (const Case& c : cases) {
        auto step = build(runner, t, c.n_seq, false);
        ASSERT_TRUE(step) << step.error();
        EXPECT_EQ(step->shape.n_seq, c.n_seq);
        // Without top-1 the logits themselves are the tensor read back.
        EXPECT_EQ(step->output, step->logits);
        for (const Step& s : c.steps) {
            auto read = run_one_token_step(*step, s.tokens, s.rows, s.visible, kWidth, kUploads);
            ASSERT_TRUE(read) << read.error().error.error.to_string();
            EXPECT_FALSE(read->top1);
            std::vector<float> expected;
            // The logits come back sequence after sequence: for two sequences, values 0 to 7
            // belong to the first and 8 to 15 to the second.
            for (uint64_t q = 0; q < c.n_seq; ++q) {
                auto one = host_logits(s.tokens[q], s.rows[q], s.visible[q]);
                expected.insert(expected.end(), one.begin(), one.end());
            }
            expect_close(read->logits, expected, 1e-5, "sequences " + std::to_string(c.n_seq));
        }
    }
}

TEST(OneTokenStep, TheSessionHoldsTheShapesNodeCapacity) {
    GgmlGraphRunner runner = cpu_runner();
    Tables t = tables(runner);
    auto to_error = [](const LabelledGraphError& e) { return std::string(e.label) + ": " + e.error.to_string(); };
    // One pass with the default capacity and one with a chosen 64, which also has to be enough for
    // this small chain to compute.
    for (uint64_t nodes : {kOneTokenStepNodes, uint64_t{64}}) {
        OneTokenStepShape shape{1, kWidth, false};
        // The default pass leaves the field untouched, so it checks the shape's own default and
        // not a value written here.
        if (nodes != kOneTokenStepNodes) shape.nodes = nodes;
        auto step = build_one_token_step<std::string>(runner, shape, kLabels, to_error,
                                                      [&](GraphBuilder& b, const OneTokenStepInputs& in) { return chain(b, t, in, 1); });
        ASSERT_TRUE(step) << step.error();
        EXPECT_EQ(step->session.graph().node_capacity, nodes);
        const int32_t token = 3, row = 2;
        const uint64_t visible[] = {3};
        // Each braced pair is a view of one value, as the step has one sequence.
        auto read = run_one_token_step(*step, {&token, 1}, {&row, 1}, visible, kWidth, kUploads);
        ASSERT_TRUE(read) << read.error().error.error.to_string();
        expect_close(read->logits, host_logits(token, row, visible[0]), 1e-5, "nodes " + std::to_string(nodes));
    }
}

TEST(OneTokenStep, TopOneReadsTheArgmaxId) {
    GgmlGraphRunner runner = cpu_runner();
    Tables t = tables(runner);
    auto step = build(runner, t, 1, true);
    ASSERT_TRUE(step) << step.error();
    // With top-1 the output is a separate tensor, not the logits.
    EXPECT_NE(step->output, step->logits);
    for (int32_t token = 0; token < static_cast<int32_t>(kWidth); ++token) {
        // 3 and 8 share no factor, so the eight tokens visit each row once: token 3 gives row 1
        // and two visible rows.
        const int32_t row = (token * 3) % static_cast<int32_t>(kWidth);
        const uint64_t visible[] = {static_cast<uint64_t>(row) + 1};
        auto read = run_one_token_step(*step, {&token, 1}, {&row, 1}, visible, kWidth, kUploads);
        ASSERT_TRUE(read) << read.error().error.error.to_string();
        auto host = host_logits(token, row, visible[0]);
        // In this form the id is read back and the logits are left empty.
        EXPECT_TRUE(read->logits.empty());
        EXPECT_EQ(read->top1, static_cast<uint32_t>(std::ranges::max_element(host) - host.begin())) << "token " << token;
    }
}

TEST(OneTokenStep, RefusalsCarryTheFamilysLabels) {
    GgmlGraphRunner runner = cpu_runner();
    Tables t = tables(runner);
    auto step = build(runner, t, 1, false);
    ASSERT_TRUE(step) << step.error();
    using Kind = OneTokenStepFailure::Kind;
    struct Case {
        std::vector<int32_t> tokens, rows;
        std::vector<uint64_t> visible;
        Kind kind;
        const char* label;
    };
    // For one sequence: two tokens, two rows, nine visible rows where the cache has eight, and two
    // mask counts. The other arguments of each case are valid, so the label belongs to the broken
    // one.
    const Case cases[] = {
        {{1, 2}, {0}, {1}, Kind::Upload, "t_token_stage"},
        {{1}, {0, 1}, {1}, Kind::Upload, "t_row_stage"},
        {{1}, {0}, {kWidth + 1}, Kind::Mask, "t_mask_values"},
        {{1}, {0}, {1, 1}, Kind::Upload, "t_mask_stage"},
    };
    for (const Case& c : cases) {
        auto read = run_one_token_step(*step, c.tokens, c.rows, c.visible, kWidth, kUploads);
        ASSERT_FALSE(read) << c.label;
        EXPECT_EQ(read.error().kind, c.kind) << c.label;
        EXPECT_STREQ(read.error().error.label, c.label);
    }
    // A refused step leaves the graph usable.
    const int32_t token = 2, row = 4;
    const uint64_t visible[] = {5};
    auto read = run_one_token_step(*step, {&token, 1}, {&row, 1}, visible, kWidth, kUploads);
    ASSERT_TRUE(read) << read.error().error.error.to_string();
    expect_close(read->logits, host_logits(token, row, visible[0]), 1e-5, "after refusals");
    EXPECT_FALSE(step->poisoned());
    // Set on the graph directly to show that poisoned() follows the session's graph. It comes last
    // because the step is not to be run after it.
    step->session.graph().poisoned = true;
    EXPECT_TRUE(step->poisoned());
}

// A kept step stays while it can serve the shape asked for; a stale or poisoned one, or one of
// another shape or cache mark, is built again and computes as a fresh one.
TEST(OneTokenStep, AKeptStepIsBuiltAgainOnlyWhenItCannotServe) {
    GgmlGraphRunner runner = cpu_runner();
    Tables t = tables(runner);
    auto to_error = [](const LabelledGraphError& e) { return std::string(e.label) + ": " + e.error.to_string(); };
    std::optional<OneTokenStep> kept;
    bool built = false;
    // Returns whether the step was built again: the flag is cleared on each call and set only
    // inside the build callback, which a reused step does not run.
    auto keep = [&](bool stale, const OneTokenStepShape& shape) {
        built = false;
        auto ok = keep_one_token_step<std::string>(kept, stale, runner, shape, kLabels, to_error, [&](GraphBuilder& b, const OneTokenStepInputs& in) {
            built = true;
            return chain(b, t, in, shape.n_seq);
        });
        EXPECT_TRUE(ok) << ok.error();
        return built;
    };
    // n_seq stays at its default, and the run at the end passes one token for it.
    const OneTokenStepShape shape{.positions = kWidth, .cross = 3};
    EXPECT_TRUE(keep(false, shape));
    // The same shape again: the step of the first call is kept.
    EXPECT_FALSE(keep(false, shape));
    EXPECT_TRUE(keep(true, shape)) << "stale";
    // Each differs from the kept shape in one field.
    const std::pair<OneTokenStepShape, const char*> others[] = {{{.positions = kWidth, .cross = 4}, "another cache mark"},
                                                               {{.positions = kWidth, .top1 = true, .cross = 3}, "top-1"},
                                                               {{.n_seq = 2, .positions = kWidth, .cross = 3}, "two sequences"}};
    // One step is kept at a time, so asking for the other shape replaces it and returning to the
    // first builds once more. Both calls must build.
    for (const auto& [other, why] : others) {
        EXPECT_TRUE(keep(false, other)) << why;
        EXPECT_TRUE(keep(false, shape)) << why;
    }
    // The shape is unchanged and stale is false, so the poisoned graph alone has to cause the
    // rebuild.
    kept->session.graph().poisoned = true;
    EXPECT_TRUE(keep(false, shape)) << "poisoned";
    const int32_t token = 6, row = 1;
    const uint64_t visible[] = {2};
    auto read = run_one_token_step(*kept, {&token, 1}, {&row, 1}, visible, kWidth, kUploads);
    ASSERT_TRUE(read) << read.error().error.error.to_string();
    expect_close(read->logits, host_logits(token, row, visible[0]), 1e-5, "rebuilt");
}

TEST(OneTokenStep, BuildFailuresReachTheFamilyOnce) {
    GgmlGraphRunner runner = cpu_runner();
    // Returns the label alone, which tells an error that went through this function from one the
    // chain wrote itself.
    auto to_error = [](const LabelledGraphError& e) { return std::string(e.label); };
    // The chain's own refusal is passed through; a step the builder refused is named by its label.
    auto own = build_one_token_step<std::string>(runner, {1, kWidth, false}, kLabels, to_error,
                                                 [](GraphBuilder&, const OneTokenStepInputs&) -> std::expected<ggml_tensor*, std::string> {
                                                     // This error must arrive word for word, without
                                                     // passing through to_error.
                                                     return std::unexpected(std::string("chain refused"));
                                                 });
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error(), "chain refused");
    auto refused = build_one_token_step<std::string>(runner, {1, kWidth, false}, kLabels, to_error,
                                                     [](GraphBuilder& b, const OneTokenStepInputs& in) -> std::expected<ggml_tensor*, std::string> {
                                                         // The callback still returns a usable tensor; the
                                                         // refusal recorded in the builder has to win over
                                                         // it.
                                                         b.refuse("t_chain_step", "refused in the chain");
                                                         return in.token;
                                                     });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "t_chain_step");
    // A mask wider than the rows the chain attends is refused at the chain's softmax.
    auto wrong_mask = build_one_token_step<std::string>(runner, {1, kWidth + 1, false}, kLabels, to_error,
                                                        [](GraphBuilder& b, const OneTokenStepInputs& in) -> std::expected<ggml_tensor*, std::string> {
                                                            // The scores are 8 wide while the step was asked for
                                                            // 9 positions, so the mask has one column too many.
                                                            // The refusal comes while building, so the tensor's
                                                            // contents play no part.
                                                            ggml_tensor* zeros = b.new_tensor(GGML_TYPE_F32, {kWidth, 1, 1, 1}, "t_zeros", "t_zeros_new");
                                                            return b.soft_max_ext(zeros, in.mask, 1.0f, 0.0f, "t_softmax");
                                                        });
    ASSERT_FALSE(wrong_mask);
    EXPECT_EQ(wrong_mask.error(), "t_softmax");
}

TEST(OneTokenStepFailure, AStageErrorWordsTheComputeAsExecutionAndARefusedInputAsABuildStep) {
    using NetError = GraphStageError<"net">;
    using K = OneTokenStepFailure::Kind;
    // Upload and mask failures are worded as a failed build step with its label. A failed compute
    // is worded as execution and carries no label, hence the empty string.
    const struct {
        OneTokenStepFailure failure;
        std::string text;
    } cases[] = {
        {{K::Upload, {"t_token_stage", graph_error::unsupported("too long")}}, "net graph build failed at 't_token_stage': " + U("too long")},
        {{K::Mask, {"t_mask", graph_error::unsupported("too wide")}}, "net graph build failed at 't_mask': " + U("too wide")},
        {{K::Compute, {"", graph_error::unsupported("lost")}}, "net graph execution failed: " + U("lost")},
    };
    for (const auto& c : cases) EXPECT_EQ(stage_error<NetError>(c.failure).to_string(), c.text);
}

}  // namespace
}  // namespace vestral::nn::one_token_test
