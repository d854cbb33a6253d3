/*
 * Drives a request receipt through its recording calls and checks the snapshot that contents()
 * returns: trace lines, steps, logits captures and the incomplete and inconsistent flags. A
 * decoding step sets its evidence first, then records logits, then the token, and is then closed;
 * the flags show what happens when a step is missing, lacks evidence or meets a limit. The scope
 * tests share one set of handles between nested scopes and check which contents survive when a
 * scope ends. The remaining tests cover the margin helpers and the rewinding of the event journal.
 */
#include "execution/request_execution_receipt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "execution/logits_summary.h"

namespace vestral::execution {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const GraphLifecycleEvidence kEvidence{7, 2, 11, 3, 0, 1};

// A file that cannot be opened gives an empty vector, so a missing golden file shows up as a line
// mismatch in the caller. getline drops the newline, so a final newline in the file adds no empty
// entry.
std::vector<std::string> golden_lines(const std::string& name) {
    std::ifstream in(std::string(VESTRAL_TEST_SOURCE_DIR) + "/golden/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One CTC-style step in calling order; the chosen token is the first of the top list.
void record_ctc_step(const ReceiptScopeHandles& handles, uint64_t step, std::span<const float> logits, bool ties) {
    // The evidence has to be pending before the logits and token of the same step number arrive; a
    // step that finds none marks the receipt inconsistent.
    set_pending_evidence(*handles.receipt, step, kEvidence, true);
    record_step_logits(*handles.receipt, step, logits, ties);
    // The tie flag given to the recorder and the tie order used here must agree, or the token
    // would differ from the one the summary ranks first. At least one logit must be finite,
    // because front() on an empty top list is undefined.
    const auto top = top8_logits(logits, ties ? TieOrder::LaterIndexFirst : TieOrder::EarlierIndexFirst);
    record_gpu_correctness_trace(handles, step, top.front().first, 0);
    close_trace_step(handles, step);
}

// With logits 5, 5, 3 the two tie orders choose different tokens, index 0 or index 1, hence two
// golden files. The margin is 5 - 5 = 0 in both passes.
TEST(GpuCorrectnessTrace, EqualLargestLogitsMatchTheGoldenLines) {
    const std::vector<float> logits{5, 5, 3};
    for (const bool ties : {false, true}) {
        SCOPED_TRACE(ties);
        auto handles = new_receipt_scope_handles({.detailed = true, .evidence_plan = EvidencePlan{}});
        record_ctc_step(handles, 0, logits, ties);
        const auto contents = handles.receipt->contents();
        EXPECT_EQ(contents.lines, golden_lines(ties ? "trace_5_5_3_later_index_wins.jsonl" : "trace_5_5_3.jsonl"));
        ASSERT_EQ(contents.steps.size(), 1u);
        // The same digest is expected in both passes, so it must depend on the logits and not on
        // the tie order.
        EXPECT_EQ(contents.steps[0].logits_digest, "3d30e67bce7bcabe905ef6f30c0289e6d49e06dd94289d557ab99998aea54a0d");
        EXPECT_TRUE(contents.steps[0].margin_present);
        EXPECT_EQ(contents.steps[0].margin, 0.0f);
        EXPECT_EQ(contents.steps[0].evidence_tag, 1);
        ASSERT_EQ(contents.captures.size(), 1u);
        EXPECT_EQ(contents.captures[0].logits, logits);
        EXPECT_EQ(contents.completed_steps, 1u);
        EXPECT_FALSE(contents.inconsistent);
        EXPECT_FALSE(contents.incomplete);
    }
}

// The two margins are separate calculations and may disagree on the same logits. list_margin
// subtracts the second entry of the top list from the first, while two_value_margin works from the
// raw logits and the tie order.
TEST(LogitsSummary, TopListAndMargins) {
    struct Case {
        std::string name;
        std::vector<float> logits;
        TieOrder ties;
        std::vector<uint32_t> top_indexes;
        // An empty optional means there is no second value to subtract, which is different from a
        // margin of zero.
        std::optional<float> list_margin, two_value_margin;
    };
    const auto E = TieOrder::EarlierIndexFirst;
    const auto L = TieOrder::LaterIndexFirst;
    // For 5, 5, 3 with the earlier index first, the two-value margin passes over the equal 5 and
    // gives 5 - 3 = 2; with the later index first it gives 5 - 5 = 0. The two zeros compare equal
    // as well, so that row has a list margin of 0 but no two-value margin. In the overflow row
    // 3.0e38 + 3.0e38 exceeds the float range and becomes infinity.
    const std::vector<Case> cases{
        {"equal largest, earlier first", {5, 5, 3}, E, {0, 1, 2}, 0.0f, 2.0f},
        {"equal largest, later first", {5, 5, 3}, L, {1, 0, 2}, 0.0f, 0.0f},
        {"non-finite values skipped", {kNaN, 1, -kInf, kInf}, E, {1}, std::nullopt, std::nullopt},
        {"negative zero ranks below zero", {-0.0f, 0.0f}, E, {1, 0}, 0.0f, std::nullopt},
        {"ninth value dropped", {1, 2, 3, 4, 5, 6, 7, 8, 9}, E, {8, 7, 6, 5, 4, 3, 2, 1}, 1.0f, 1.0f},
        {"overflowing margin", {3.0e38f, -3.0e38f}, E, {0, 1}, kInf, kInf},
        {"one logit", {4}, E, {0}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto top = top8_logits(c.logits, c.ties);
        std::vector<uint32_t> indexes;
        for (const auto& [index, value] : top) indexes.push_back(index);
        EXPECT_EQ(indexes, c.top_indexes);
        EXPECT_EQ(list_margin(top), c.list_margin);
        EXPECT_EQ(two_value_margin(c.logits, c.ties), c.two_value_margin);
    }
}

// The first row has an infinite margin, which JSON cannot express as a number; the second has one
// finite value and so no margin. Both must be written as null.
TEST(GpuCorrectnessTrace, NonFiniteMarginsAreNullAndALoneFiniteValueHasNone) {
    const std::vector<std::vector<float>> rows{{3.0e38f, -3.0e38f}, {kNaN, 2, kInf}};
    for (const auto& logits : rows) {
        auto handles = new_receipt_scope_handles({.detailed = true});
        set_pending_evidence(*handles.receipt, 0, kEvidence, true);
        record_step_logits(*handles.receipt, 0, logits, false);
        const auto lines = handles.receipt->contents().lines;
        ASSERT_EQ(lines.size(), 1u);
        // The closing brace in the searched text also pins the margin as the last key of the line.
        EXPECT_NE(lines[0].find("\"top1_top2_margin\":null}"), std::string::npos) << lines[0];
    }
}

// The limit applies to the trace text and not to the step records. The token line is lost, yet the
// step is still stored with token 1, the index of the larger logit, and counted as completed.
TEST(GpuCorrectnessTrace, LinesPastTheLimitAreDroppedAndMarkTheReceipt) {
    auto handles = new_receipt_scope_handles({});
    // Filling exactly to the limit makes the next line the first one to be refused.
    for (size_t i = 0; i < kMaxTraceLines; ++i) append_trace_line(*handles.receipt, "{}");
    const std::vector<float> logits{1, 2};
    record_ctc_step(handles, 0, logits, false);  // its token line is the 4097th
    const auto contents = handles.receipt->contents();
    EXPECT_EQ(contents.lines.size(), kMaxTraceLines);
    EXPECT_TRUE(contents.incomplete);
    ASSERT_EQ(contents.steps.size(), 1u);
    EXPECT_EQ(contents.steps[0].token_id, 1u);
    EXPECT_EQ(contents.completed_steps, 1u);
    EXPECT_FALSE(contents.inconsistent);
}

// A step that skips its predecessor still gets its line under its own number, but it does not
// advance the completed count.
TEST(GpuCorrectnessTrace, AStepRecordedOutOfOrderIsFlagged) {
    auto handles = new_receipt_scope_handles({});
    const std::vector<float> logits{1, 2};
    record_ctc_step(handles, 1, logits, false);  // step 0 never came
    const auto contents = handles.receipt->contents();
    EXPECT_TRUE(contents.inconsistent);
    EXPECT_EQ(contents.completed_steps, 0u);
    ASSERT_EQ(contents.lines.size(), 1u);
    EXPECT_NE(contents.lines[0].find("\"step_index\":1,"), std::string::npos);
}

// Exceeding the capture limit loses the raw logits but not the summary, so the receipt is
// incomplete without being inconsistent. The margin is 2 - 0.5 = 1.5.
TEST(GpuCorrectnessTrace, OversizedLogitsAreSummarisedButNotCaptured) {
    auto handles = new_receipt_scope_handles({.detailed = true, .evidence_plan = EvidencePlan{}});
    // One element over the limit is the smallest size that must be refused.
    std::vector<float> logits(kMaxCapturedStepLogits + 1, 0.5f);
    logits[42] = 2;
    record_ctc_step(handles, 0, logits, false);
    const auto contents = handles.receipt->contents();
    EXPECT_TRUE(contents.captures.empty());
    EXPECT_TRUE(contents.incomplete);
    EXPECT_FALSE(contents.inconsistent);
    ASSERT_EQ(contents.steps.size(), 1u);
    EXPECT_EQ(contents.steps[0].token_id, 42u);
    EXPECT_EQ(contents.steps[0].margin, 1.5f);
}

// A step without evidence is still recorded and counted; the gap shows as a null compute, an
// evidence tag of 0 and the inconsistent flag. The second step's token 2 is not the largest logit,
// yet its margin is 3 - 1 = 2, so the margin follows the logits and not the chosen token.
TEST(GpuCorrectnessTrace, Seq2SeqStepWithoutEvidenceHasNullComputeAndIsInconsistent) {
    auto handles = new_receipt_scope_handles({});
    const std::vector<float> logits{0, 3, 1};
    record_seq2seq_step(handles, kEvidence, 1, 0, logits);
    EXPECT_FALSE(handles.receipt->contents().inconsistent);
    record_seq2seq_step(handles, std::nullopt, 2, 1, logits);
    const auto contents = handles.receipt->contents();
    EXPECT_TRUE(contents.inconsistent);
    EXPECT_EQ(contents.completed_steps, 2u);
    ASSERT_EQ(contents.steps.size(), 2u);
    EXPECT_EQ(contents.steps[1].evidence_tag, 0);
    EXPECT_EQ(contents.steps[1].margin, 2.0f);
    ASSERT_EQ(contents.lines.size(), 2u);
    // The whole line is compared, so the alphabetical key order is part of what is checked.
    EXPECT_EQ(contents.lines[1],
              "{\"compute\":null,\"event\":\"token\",\"is_eot\":1,\"schema\":\"vestral.gpu-correctness-trace.v1\","
              "\"step_index\":1,\"token_id\":2}");
}

// The first begin finds no active scope and saves no frame; the second saves the outer one. That
// is why the first end has a parent to restore and the second has none.
TEST(ReceiptScopes, NestedScopesEndInOrderAndRestoreTheirParents) {
    auto handles = new_receipt_scope_handles({});
    begin_nested_receipt_scope(handles);
    append_trace_line(*handles.receipt, "outer");
    handles.events->append("outer event");
    begin_nested_receipt_scope(handles);
    append_trace_line(*handles.receipt, "inner");
    handles.events->append("inner event");
    EXPECT_EQ(handles.receipt->contents().lines, std::vector<std::string>{"inner"});

    end_receipt_scope(handles, true);  // the parent's frame comes back, the child's events go
    EXPECT_EQ(handles.receipt->contents().lines, std::vector<std::string>{"outer"});
    EXPECT_EQ(handles.events->events(), std::vector<std::string>{"outer event"});
    EXPECT_TRUE(handles.active->load());

    end_receipt_scope(handles, false);  // no frame left: dropped
    EXPECT_TRUE(handles.receipt->contents().lines.empty());
    EXPECT_TRUE(handles.events->events().empty());
    EXPECT_FALSE(handles.active->load());
    EXPECT_NE(handles.scope_id->load(), 0u);
}

// Asking to keep a scope counts here only if nested scopes are not discarded: with discard set,
// the lines and events are emptied and kept stays false.
TEST(ReceiptScopes, KeepWithoutASavedFrameKeepsTheChildUnlessNestedScopesAreDiscarded) {
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard);
        auto handles = new_receipt_scope_handles({.discard_nested = discard});
        begin_nested_receipt_scope(handles);
        append_trace_line(*handles.receipt, "child");
        handles.events->append("child event");
        end_receipt_scope(handles, true);
        const auto contents = handles.receipt->contents();
        EXPECT_EQ(contents.kept, !discard);
        EXPECT_EQ(contents.lines.empty(), discard);
        EXPECT_EQ(handles.events->events().empty(), discard);
    }
}

TEST(ReceiptScopes, AParentsRunnerSectionAndTelemetryWaitInItsFrame) {
    auto handles = new_receipt_scope_handles({});
    // This reference is used across both scopes, so beginning and ending a scope must change the
    // receipt's contents in place and not replace the object.
    RequestExecutionReceipt& receipt = *handles.receipt;
    const ggml_runtime::BackendDeviceDescription gpu{"Vulkan0", "Test GPU", "gpu", std::nullopt, std::nullopt};
    begin_nested_receipt_scope(handles);
    begin_receipt_section(handles);
    receipt.record_runner(1, ggml_runtime::BackendProvider::Vulkan, "Vulkan0", gpu, false);
    ggml_runtime::TelemetrySummary telemetry;
    telemetry.direct_computes = 2;
    store_receipt_telemetry(receipt, std::move(telemetry));
    append_trace_line(receipt, "outer");

    begin_nested_receipt_scope(handles);
    EXPECT_FALSE(receipt.runner_section()) << "a nested scope's runners record into its own section";
    begin_receipt_section(handles);
    receipt.record_runner(2, ggml_runtime::BackendProvider::Cpu, "CPU", {"CPU", "host", "cpu", std::nullopt, std::nullopt}, false);
    // An empty summary overwrites the child's telemetry, so the count of 2 checked below can come
    // only from the restored frame.
    store_receipt_telemetry(receipt, {});
    end_receipt_scope(handles, false);

    const auto restored = receipt.contents();
    ASSERT_TRUE(restored.runner_section);
    EXPECT_EQ(restored.runner_section->device_name, "Vulkan0");
    // Key 2 from the child must not be merged into the parent's set.
    EXPECT_EQ(restored.runner_section->backend_keys, std::set<uint64_t>{1});
    EXPECT_EQ(restored.telemetry.direct_computes, 2u);
    EXPECT_TRUE(receipt.section_history().empty()) << "the child's section went with the child";
}

// The number of events left is the smaller of held and saved: 3 held with 1 saved leaves 1, while
// 1 held with 3 saved stays at 1 and is not padded.
TEST(ReceiptJournal, RewindCutsOnlyALongerJournalAndAlwaysStoresTheOutcome) {
    struct Case {
        size_t held;
        uint64_t saved;
        size_t left;
    };
    for (const Case c : {Case{3, 1, 1}, Case{3, 3, 3}, Case{1, 3, 1}, Case{2, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.held << " held, " << c.saved << " saved");
        LifecycleEventLog journal;
        for (size_t i = 0; i < c.held; ++i) journal.append("event " + std::to_string(i));
        // Starting from a state other than 9 proves that the rewind stored the outcome, even where
        // no event is cut.
        journal.set_state(1);
        rewind_receipt_journal(journal, c.saved, 9);
        const auto events = journal.events();
        ASSERT_EQ(events.size(), c.left);
        // back() needs a non-empty vector, and the last row leaves none.
        if (c.left > 0) {
            EXPECT_EQ(events.back(), "event " + std::to_string(c.left - 1));
        }
        EXPECT_EQ(journal.state(), 9);
    }
}

}  // namespace
}  // namespace vestral::execution
