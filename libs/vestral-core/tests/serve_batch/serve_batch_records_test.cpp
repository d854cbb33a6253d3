/*
 * Checks the small building blocks of the serve batch: the trace switch, error texts, slot
 * compaction, decoder state equality and the greedy step of a single slot. None of these tests
 * needs a batch runtime or the toy family. The greedy tests feed one logits row per step into a
 * rig that carries tokens, probabilities and the finish reason from step to step, as a slot would.
 */
#include <gtest/gtest.h>

#include "common/env.h"
#include "serve_batch/decoder_state.h"
#include "serve_batch/serve_batch_error.h"
#include "serve_batch/slot.h"

namespace vestral::serve_batch {
namespace {

TEST(ServeBatchTrace, OnlyUnsetEmptyZeroOrFalseTurnItOff) {
    struct Case {
        const char* value;
        bool on;
    };
    // The word false matches in any letter case, but the value is not trimmed, so a leading space
    // turns the trace on, and so does "no".
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"FALSE", false}, {"fAlSe", false},
                          {"1", true},      {" false", true}, {"no", true}};
    for (const auto& c : cases) {
        set_env_overlay("VESTRAL_SERVE_BATCH_TRACE", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        EXPECT_EQ(serve_batch_trace_enabled(), c.on) << (c.value ? c.value : "unset");
    }
    // The overlay lasts beyond this test, so it is removed to keep the trace off for tests that
    // run later in the same process.
    set_env_overlay("VESTRAL_SERVE_BATCH_TRACE", std::nullopt);
}

// The family word is passed in when the text is made, not stored in the error, so one error value
// can be worded for different families.
TEST(ServeBatchError, TextsBeginWithTheFamilyWord) {
    struct Case {
        std::string_view family;
        ServeBatchError error;
        std::string text;
    };
    const Case cases[] = {
        {"whisper", ServeBatchError::decode_failed("m"), "whisper serve batch decode failed: m"},
        {"cohere", {ServeBatchError::MaxBatchTooSmall{1}}, "cohere serve batch requires max batch >= 2 when enabled, got 1"},
        {"cohere", {ServeBatchError::NonReusableTopology{DecodeOutputPlan::CompleteScores, DecodeReuseMode::FreshGraph}},
         "cohere serve batch requires a reusable full-logit topology, got plan=CompleteScores reuse=FreshGraph"},
        {"moonshine", {ServeBatchError::QueueFull{}}, "moonshine serve batch queue is full"},
        {"whisper", ServeBatchError::owner_failed("x"), "whisper serve batch owner failed: x"},
        {"whisper", {ServeBatchError::ReplyTimedOut{}}, "whisper serve batch owner reply timed out"},
    };
    for (const auto& c : cases) EXPECT_EQ(serve_batch_error_text(c.family, c.error), c.text);
}

// Live slots move to the front and empty ones pad the table up to the requested width.
TEST(ServeBatchSlots, CompactionKeepsEveryLiveSlotInOrder) {
    using Slot = ServeBatchSlot<char, int>;
    const std::vector<Slot> table = {LiveSlot<char, int>{'A', 0}, std::nullopt, LiveSlot<char, int>{'B', 1}, std::nullopt};
    auto render = [](const std::vector<Slot>& slots) {
        std::string out;
        for (const auto& s : slots) out += s ? s->state : '.';
        return out;
    };
    EXPECT_EQ(render(compact_serve_batch_slots(table, 2)), "AB");
    EXPECT_EQ(render(compact_serve_batch_slots(table, 4)), "AB..");
    // A width of 1 cannot hold two live slots. The result then has two entries, since dropping one
    // would lose a request that still awaits its reply.
    EXPECT_EQ(render(compact_serve_batch_slots(table, 1)), "AB");
}

TEST(Seq2SeqDecoderState, EveryCountTakesPartInEquality) {
    const Seq2SeqDecoderState state{{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(debug_string(state),
              "Seq2SeqDecoderState { self_attention: Seq2SeqStateAxis { logical_positions: 1, resident_positions: 2, hard_position_cap: 3 }, "
              "cross_attention: Seq2SeqStateAxis { logical_positions: 4, resident_positions: 5, hard_position_cap: 6 } }");
    // Raises one count at a time on a fresh copy, so a count left out of the comparison shows up
    // by its index. The list is kept by hand: a new count needs an entry here and a higher loop
    // bound.
    for (size_t i = 0; i < 6; ++i) {
        auto other = state;
        size_t* counts[] = {&other.self_attention.logical_positions,  &other.self_attention.resident_positions,
                            &other.self_attention.hard_position_cap,  &other.cross_attention.logical_positions,
                            &other.cross_attention.resident_positions, &other.cross_attention.hard_position_cap};
        ++*counts[i];
        EXPECT_NE(other, state) << i;
    }
}

// A row whose largest value sits at `token`.
std::vector<float> row_for(uint32_t token, size_t width = 8) {
    std::vector<float> row(width, 0.0f);
    // A token outside the row leaves it flat instead of writing past its end.
    if (token < width) row[token] = 5.0f;
    return row;
}

// One slot's decoding state with a vocabulary of 8 and stop id 7. The budget of 64 tokens is far
// above what the tests pick, so it does not end a run.
struct SlotRig {
    decoding::Seq2SeqGreedyRequest request{.prompt_tokens = {1}, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {},
                                           .suppressed_ids = {}, .phrase_bias = {}, .vocab_size = 8, .max_generated_tokens = 64,
                                           .eot_token_id = 7};
    // Derived from request, which must stay declared above it, because members are initialised in
    // declaration order.
    std::vector<uint32_t> stop_ids = decoding::collect_stop_token_ids(request);
    std::vector<uint32_t> tokens;
    std::vector<float> probabilities;
    SlotFinishReason finish = SlotFinishReason::Running;

    std::expected<void, decoding::Seq2SeqGreedyDecodeError> step(std::vector<float> row) {
        return serve_batch_greedy_step(request, tokens, probabilities, finish, stop_ids, std::move(row));
    }
};

// The stop id only sets the finish reason; it must not appear in the tokens handed back to the
// caller.
TEST(ServeBatchGreedyStep, StopIdEndsTheSlotWithoutAToken) {
    SlotRig rig;
    ASSERT_TRUE(rig.step(row_for(7)));
    EXPECT_TRUE(rig.tokens.empty());
    EXPECT_EQ(rig.finish, SlotFinishReason::EndOfText);
}

// A single token repeated 7 times is still accepted and the eighth copy ends the slot. For a pair,
// five copies (10 tokens) pass and the sixth ends it. What remains is one copy of the repeated
// part: {4} or {2, 3}.
TEST(ServeBatchGreedyStep, RepeatGuardCutsBackToTheFirstCopy) {
    struct Case {
        std::vector<uint32_t> picks;
        SlotFinishReason finish;
        std::vector<uint32_t> kept;
    };
    const std::vector<uint32_t> five_pairs = {2, 3, 2, 3, 2, 3, 2, 3, 2, 3};
    std::vector<uint32_t> six_pairs = five_pairs;
    six_pairs.insert(six_pairs.end(), {2, 3});
    const Case cases[] = {
        {std::vector<uint32_t>(7, 4), SlotFinishReason::Running, std::vector<uint32_t>(7, 4)},
        {std::vector<uint32_t>(8, 4), SlotFinishReason::DegenerateRepeat, {4}},
        {five_pairs, SlotFinishReason::Running, five_pairs},
        {six_pairs, SlotFinishReason::DegenerateRepeat, {2, 3}},
    };
    for (const auto& c : cases) {
        SlotRig rig;
        // The limit is reached on the last pick of the repeating cases, so no step is made on a
        // slot that has already finished.
        for (uint32_t token : c.picks) ASSERT_TRUE(rig.step(row_for(token)));
        EXPECT_EQ(rig.finish, c.finish) << c.picks.size();
        EXPECT_EQ(rig.tokens, c.kept) << c.picks.size();
        // The cut must shorten both lists, as each probability belongs to the token at the same
        // index.
        EXPECT_EQ(rig.probabilities.size(), rig.tokens.size());
    }
}

TEST(ServeBatchGreedyStep, ShortRowChangesNothing) {
    SlotRig rig;
    ASSERT_TRUE(rig.step(row_for(2)));
    // Seven values for a vocabulary of 8: the width is checked before anything is picked, so the
    // peak at token 3 leaves no trace.
    const auto refused = rig.step(row_for(3, 7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, decoding::Seq2SeqGreedyDecodeError::Kind::LogitsWidthMismatch);
    EXPECT_EQ(rig.tokens, (std::vector<uint32_t>{2}));
    EXPECT_EQ(rig.probabilities.size(), 1u);
    EXPECT_EQ(rig.finish, SlotFinishReason::Running);
}

}  // namespace
}  // namespace vestral::serve_batch
