/*
 * Checks what happens to live slots when a batch changes width: narrowing a sparse table,
 * rebuilding the decoder state of its rows in another runtime, and widening a full table for
 * waiting requests. The tests drive the real functions with ToyFamily, whose runtime records which
 * rows were seeded and which steps were decoded. After a rebucket, the tokens a slot already holds
 * are replayed up to the one before its last, because the last one is the input of the next
 * ordinary step. The rigs keep the reply receivers for the length of a case.
 */
#include "serve_batch/rebucket.h"

#include <gtest/gtest.h>

#include "toy_family.h"

namespace vestral::serve_batch {
namespace {

using testing::place_slot;
using testing::toy_request;
using testing::ToyFamily;
using testing::ToyReceiver;
using testing::ToyTable;

// The build counter and failure switches are statics of ToyFamily, so they outlive a test; the
// constructor clears them before each case counts builds.
struct RebucketRig {
    ServeBatchRuntimes<ToyFamily> runtimes{{}, {}};
    std::vector<ToyReceiver> replies;
    RebucketRig() {
        ToyFamily::builds = 0;
        ToyFamily::fail_build = false;
        ToyFamily::fail_check = false;
    }
    ToyTable table(size_t width, size_t live) {
        ToyTable t(width);
        for (size_t i = 0; i < live; ++i) replies.push_back(place_slot(t, i * width / live, {4}));
        // Spreads the live slots so that narrowing has gaps to close: width 8 with 3 live fills
        // rows 0, 2 and 5. Row 0 is filled whenever live is above zero, and live must not exceed
        // width or two slots would land on one row.
        return t;
    }
};

TEST(ServeBatchShrink, NarrowsToThePowerOfTwoAboveTheLiveCountNeverBelowTwo) {
    struct Case {
        size_t width, live, max_batch, expected;
    };
    // Three live slots round up to 4 and one is held at 2. With width 6 and 5 live, rounding gives
    // 8, the maximum of 6 caps it, and the table stays as it is.
    const Case cases[] = {{8, 3, 8, 4}, {8, 1, 8, 2}, {4, 3, 8, 4}, {8, 5, 8, 8}, {6, 3, 6, 4}, {6, 5, 6, 6}, {4, 4, 8, 4}};
    for (const auto& c : cases) {
        RebucketRig rig;
        auto table = rig.table(c.width, c.live);
        ASSERT_TRUE(shrink_sparse_batch<ToyFamily>(rig.runtimes, table, c.max_batch, 3, false));
        EXPECT_EQ(table.size(), c.expected) << c.width << "/" << c.live;
        EXPECT_TRUE(table[0].has_value());
        // The cache starts empty, so a changed width costs one build; an unchanged width must not
        // touch a runtime at all.
        EXPECT_EQ(ToyFamily::builds, c.expected == c.width ? 0 : 1);
    }
}

// The prompt is 3 tokens long. Row 0 holds three generated tokens and needs two replay steps, row
// 3 holds one and needs none, and row 1 holds none and must get its first token from the prefill.
TEST(ServeBatchRebucket, ReplaysEachRowsTokensBelowItsLastOne) {
    RebucketRig rig;
    ToyTable table(4);
    auto a = place_slot(table, 0, {4, 5, 6});
    auto fresh = place_slot(table, 1, {});
    auto d = place_slot(table, 3, {2});
    ASSERT_TRUE(serve_batch_rebucket<ToyFamily>(rig.runtimes, table, 3));
    const auto& runtime = rig.runtimes.cache.runtimes.at(4);
    EXPECT_TRUE(runtime.position_reset);
    // Row 2 is empty and is not seeded.
    EXPECT_EQ(runtime.seeded_rows, (std::vector<size_t>{0, 1, 3}));
    EXPECT_EQ(runtime.prefills, 1);
    ASSERT_EQ(runtime.steps.size(), 2u);
    EXPECT_EQ(runtime.steps[0].tokens, (std::vector<uint32_t>{4, 0, 0, 0}));
    // Token 4 goes to position 3, right behind the prompt. Rows with nothing to replay are parked
    // on the last self-attention position, 64 - 1 = 63, so their dummy writes stay clear of real
    // history.
    EXPECT_EQ(runtime.steps[0].positions, (std::vector<uint64_t>{3, 63, 63, 63}));
    EXPECT_EQ(runtime.steps[0].total_token_counts, (std::vector<uint64_t>{4, 64, 64, 64}));
    EXPECT_EQ(runtime.steps[1].tokens, (std::vector<uint32_t>{5, 0, 0, 0}));
    EXPECT_EQ(runtime.steps[1].positions, (std::vector<uint64_t>{4, 63, 63, 63}));

    const auto next = gather_serve_batch_step_inputs<ToyFamily>(table, 3);
    ASSERT_TRUE(next);
    // Row 3 still feeds its own 2, although its prefill row peaks at 4: the prefill result counts
    // only for a slot without tokens.
    EXPECT_EQ(next->tokens, (std::vector<uint32_t>{6, 2, 0, 2}));  // the fresh row took its first token from prefill row 1
    EXPECT_EQ(next->positions, (std::vector<uint64_t>{5, 3, 0, 3}));
}

TEST(ServeBatchRebucket, ReplayNeedsADummyRowPastThePrompt) {
    struct Case {
        size_t logical;
        std::string error;  // empty: accepted
    };
    // One token is replayed behind a prompt of 3. With 4 logical positions the dummy row is 3,
    // just past the prompt; with 3 it would be 2, inside the prompt, and the call is refused.
    const Case cases[] = {{4, ""}, {3, "toy serve batch decode failed: seq2seq serve batch rebucket has no dummy KV row"}};
    for (const auto& c : cases) {
        RebucketRig rig;
        ToyTable table(2);
        auto a = place_slot(table, 0, {4, 5});
        table[0]->state.request.state.self_attention.logical_positions = c.logical;
        const auto done = serve_batch_rebucket<ToyFamily>(rig.runtimes, table, 3);
        EXPECT_EQ(done ? std::string() : serve_batch_error_text("toy", done.error()), c.error) << c.logical;
    }
    RebucketRig rig;
    ToyTable table(2);
    auto one = place_slot(table, 0, {4});
    table[0]->state.request.state.self_attention.logical_positions = 0;
    EXPECT_TRUE(serve_batch_rebucket<ToyFamily>(rig.runtimes, table, 3));  // nothing to replay, nothing checked
    ToyTable empty(2);
    const auto none = serve_batch_rebucket<ToyFamily>(rig.runtimes, empty, 3);
    ASSERT_FALSE(none);
    EXPECT_EQ(serve_batch_error_text("toy", none.error()), "toy serve batch owner failed: seq2seq serve batch rebucket has no active slots");
}

// Requests waiting in the channel, with their reply receivers held so that the submitters count as
// present.
struct Arrivals {
    std::pair<ChannelSender<ServeBatchRequest<ToyFamily>>, RequestReceiver<ToyFamily>> channel = make_channel<ServeBatchRequest<ToyFamily>>();
    DeferredQueue<ToyFamily> deferred;
    std::vector<ToyReceiver> replies;
    void submit(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto [sender, receiver] = make_reply_channel<ServeBatchReply<ToyFamily>>();
            replies.push_back(std::move(receiver));
            EXPECT_FALSE(channel.first.send({std::nullopt, std::move(sender), toy_request(), ggml_runtime::new_job_cancel_token()}));
        }
    }
};

TEST(ServeBatchAdmission, WidensOnlyAFullBatchUpToMaxBatch) {
    struct Case {
        size_t width, live, arrivals, expected_width, admitted;
    };
    // A full width doubles up to the maximum of 8: from 6 it reaches 8, seats two of three
    // arrivals and leaves one. Width 4 with 3 live admits nobody here even though a row is free,
    // because only a full batch widens.
    const Case cases[] = {
        {2, 2, 1, 4, 1}, {4, 4, 4, 8, 4}, {6, 6, 3, 8, 2}, {4, 3, 2, 4, 0}, {8, 8, 1, 8, 0},
    };
    for (const auto& c : cases) {
        RebucketRig rig;
        Arrivals arrivals;
        auto table = rig.table(c.width, c.live);
        arrivals.submit(c.arrivals);
        ASSERT_TRUE(serve_batch_admit_arrivals<ToyFamily>(rig.runtimes, table, arrivals.channel.second, arrivals.deferred, 8, 3, false));
        EXPECT_EQ(table.size(), c.expected_width) << c.width << "+" << c.arrivals;
        const size_t live = static_cast<size_t>(std::ranges::count_if(table, [](const auto& s) { return s.has_value(); }));
        EXPECT_EQ(live, c.live + c.admitted) << c.width << "+" << c.arrivals;
        // Draining the channel shows that requests without a seat were left there unread, not
        // moved to the deferred queue.
        size_t waiting = 0;
        while (arrivals.channel.second.try_receive()) ++waiting;
        EXPECT_EQ(waiting, c.arrivals - c.admitted) << c.width << "+" << c.arrivals;
        for (const auto& slot : table) {
            if (slot) {
                EXPECT_FALSE(slot->state.generated_tokens.empty());  // newcomers got their first token
            }
        }
    }
}

}  // namespace
}  // namespace vestral::serve_batch
