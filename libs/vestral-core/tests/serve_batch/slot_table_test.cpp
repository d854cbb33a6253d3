/*
 * Checks the operations that run over a whole slot table: the sweeps that answer and empty
 * finished slots, the gathering of inputs for the next step, the spreading of a logits block over
 * the rows, and the first prefill. A slot leaves the table when its reply is sent, so a later
 * sweep finds the row empty and cannot answer it twice. The table keeps its width throughout,
 * because a slot's index is also its row in the runtime and in the logits block.
 */
#include "serve_batch/slot_table.h"

#include <gtest/gtest.h>

#include "toy_family.h"

namespace vestral::serve_batch {
namespace {

using testing::kToyVocab;
using testing::place_slot;
using testing::ToyFamily;
using testing::ToyReceiver;
using testing::ToyTable;

// The reply, and that it was the only one: the sender is spent by its send.
std::optional<ServeBatchReply<ToyFamily>> only_reply(ToyReceiver& receiver) {
    // The first receive takes the reply; the second must come back empty, which it does once the
    // sender has been used up.
    auto reply = receiver.receive();
    EXPECT_FALSE(receiver.receive().has_value());
    return reply;
}

bool all_empty(const ToyTable& table) {
    return std::ranges::all_of(table, [](const auto& slot) { return !slot.has_value(); });
}

// Slots 1 and 3 qualify for two sweeps each, so the order decides their reply: cancellation first,
// then a stop, then the token budget.
TEST(ServeBatchSweeps, EachSlotIsAnsweredOnceByTheSweepThatFitsIt) {
    ToyTable table(4);
    auto stopped = place_slot(table, 0, {4, 5});
    table[0]->state.finish = SlotFinishReason::DegenerateRepeat;
    auto stopped_and_exhausted = place_slot(table, 1, {4, 5}, 2);
    table[1]->state.finish = SlotFinishReason::EndOfText;
    // Two tokens with a budget of 2 and a finish reason still at Running: only the budget sweep
    // applies, and it sets the reason itself.
    auto exhausted = place_slot(table, 2, {4, 5}, 2);
    auto cancelled = place_slot(table, 3, {4});
    // This slot has stopped as well, but its cancellation has fired, so the caller gets the cancel
    // error and not a result.
    table[3]->state.finish = SlotFinishReason::EndOfText;
    ggml_runtime::request_cancel(table[3]->context.control);

    cancel_fired_slots<ToyFamily>(table);
    retire_stopped_slots<ToyFamily>(table);
    retire_exhausted_slots<ToyFamily>(table);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_TRUE(all_empty(table));

    const auto a = only_reply(stopped);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->finish, SlotFinishReason::DegenerateRepeat);
    const auto b = only_reply(stopped_and_exhausted);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->finish, SlotFinishReason::EndOfText);  // its stop came before the budget
    const auto c = only_reply(exhausted);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->finish, SlotFinishReason::TokenBudget);  // as the request run alone reports
    EXPECT_EQ((*c)->tokens, (std::vector<uint32_t>{4, 5}));
    const auto d = only_reply(cancelled);
    ASSERT_TRUE(d && !*d);
    EXPECT_EQ(serve_batch_error_text("toy", d->error()), "toy serve batch decode failed: seq2seq serve batch slot canceled by transcription control");
}

// The receiver of row 2 is destroyed at the end of its block, before the failure is sent. The
// undeliverable reply must neither stop the sweep nor leave the slot in place.
TEST(ServeBatchSweeps, FailAllWrapsTheErrorTextAndSurvivesVanishedReceivers) {
    ToyTable table(3);
    auto kept = place_slot(table, 0, {4});
    { auto gone = place_slot(table, 2, {4}); }
    fail_all_serve_batch_slots<ToyFamily>(table, ServeBatchError::owner_failed("x"));
    EXPECT_TRUE(all_empty(table));
    const auto reply = only_reply(kept);
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(serve_batch_error_text("toy", reply->error()), "toy serve batch decode failed: toy serve batch owner failed: x");

    fail_serve_batch_slot<ToyFamily>(table, 1, ServeBatchError::owner_failed("ignored"));  // an empty slot stays empty
    EXPECT_TRUE(all_empty(table));
}

// With a prompt of 5, a row's position is 5 plus its token count minus 1. Row 0 has one token and
// gets 5, row 2 has three and gets 7. The total count is one more than the position.
TEST(ServeBatchStepInputs, LiveRowsFeedTheirLastTokenEmptyRowsTokenZero) {
    ToyTable table(4);
    auto r0 = place_slot(table, 0, {6});
    auto r2 = place_slot(table, 2, {4, 5, 3});
    const auto inputs = gather_serve_batch_step_inputs<ToyFamily>(table, 5);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(inputs->tokens, (std::vector<uint32_t>{6, 0, 3, 0}));
    // Empty rows still need an entry because the step covers the full width; they get position 0
    // and a count of 1.
    EXPECT_EQ(inputs->positions, (std::vector<uint64_t>{5, 0, 7, 0}));
    EXPECT_EQ(inputs->total_token_counts, (std::vector<uint64_t>{6, 1, 8, 1}));

    // A live slot without tokens has nothing to feed, so gathering fails instead of sending token
    // 0 as if the row were empty.
    table[2]->state.generated_tokens.clear();
    const auto refused = gather_serve_batch_step_inputs<ToyFamily>(table, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(serve_batch_error_text("toy", refused.error()), "toy serve batch decode failed: seq2seq serve batch generated token history is empty");
    table[2]->state.generated_tokens = {1};
    // Adding even one generated token to the largest 64-bit prompt length would wrap to a small
    // position, so the sum is refused.
    const auto overflow = gather_serve_batch_step_inputs<ToyFamily>(table, UINT64_MAX);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(serve_batch_error_text("toy", overflow.error()), "toy serve batch decode failed: seq2seq serve batch token count overflowed");
}

// A batch block whose row r peaks at token r + 1.
std::vector<float> block(size_t width, size_t vocab = kToyVocab) {
    std::vector<float> logits(width * vocab, 0.0f);
    // Needs width below vocab: at width == vocab the last row's peak would land one past the end
    // of the block.
    for (size_t r = 0; r < width; ++r) logits[r * vocab + r + 1] = 5.0f;
    return logits;
}

// The slot sits in row 3 and gets token 4, that row's peak. Rows are found by slot index, not by
// counting live slots, which would have given it row 0 and token 1.
TEST(ServeBatchStepLogits, EachSlotTakesItsOwnRowOfAWellSizedBlock) {
    ToyTable table(4);
    auto only = place_slot(table, 3, {2});
    ASSERT_TRUE(apply_batch_step_logits<ToyFamily>(table, block(4)));
    EXPECT_EQ(table[3]->state.generated_tokens, (std::vector<uint32_t>{2, 4}));

    // Four rows of 8 make 32 values. With one missing, the block is refused before any slot is
    // stepped, so the slot still has two tokens.
    auto short_block = block(4);
    short_block.pop_back();
    const auto refused = apply_batch_step_logits<ToyFamily>(table, short_block);
    ASSERT_FALSE(refused);
    EXPECT_EQ(serve_batch_error_text("toy", refused.error()),
              "toy serve batch decode failed: seq2seq serve batch logits width mismatch: got 31, expected 32");
    EXPECT_EQ(table[3]->state.generated_tokens.size(), 2u);
}

TEST(ServeBatchPrefill, FirstTokensComeFromThePrefillRows) {
    ToyTable table(2);
    // Rows 0 and 1 peak at tokens 1 and 2, so a mix-up of rows would show in the first tokens.
    ToyFamily::BatchRuntime runtime{block(2), std::nullopt, 0, 2, 0, {}, {}, false};
    ASSERT_TRUE(prefill_first_tokens<ToyFamily>(table, runtime, std::vector<uint32_t>{1, 2, 3}));  // no live slot: nothing stepped
    EXPECT_EQ(runtime.prefills, 1);
    auto a = place_slot(table, 0, {});
    auto b = place_slot(table, 1, {});
    ASSERT_TRUE(prefill_first_tokens<ToyFamily>(table, runtime, std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(table[0]->state.generated_tokens, (std::vector<uint32_t>{1}));
    EXPECT_EQ(table[1]->state.generated_tokens, (std::vector<uint32_t>{2}));

    // The toy returns this error in place of the logits, and the caller gets its whole text
    // wrapped in one decode failure.
    runtime.prefill_error = ServeBatchError::owner_failed("oom");
    const auto failed = prefill_first_tokens<ToyFamily>(table, runtime, std::vector<uint32_t>{1, 2, 3});
    ASSERT_FALSE(failed);
    EXPECT_EQ(serve_batch_error_text("toy", failed.error()), "toy serve batch decode failed: toy serve batch owner failed: oom");
}

}  // namespace
}  // namespace vestral::serve_batch
