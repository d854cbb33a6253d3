/*
 * Checks how free rows of a running batch are filled from the deferred queue and the channel. A
 * request is first matched against the batch, then checked and seeded into a row, and the seated
 * newcomers share a single prefill that gives each its first token. Deferred requests are looked
 * at before new arrivals, and one that does not fit is kept for later instead of being answered.
 * The tests read the outcome from the table, from the counters of the toy runtime and from the
 * replies, which are numbered in the order the requests were made.
 */
#include "serve_batch/refill.h"

#include <gtest/gtest.h>

#include "toy_family.h"

namespace vestral::serve_batch {
namespace {

using testing::kToyVocab;
using testing::place_slot;
using testing::toy_request;
using testing::ToyFamily;
using testing::ToyReceiver;
using testing::ToyTable;

using ToyBatchRequest = ServeBatchRequest<ToyFamily>;

// The channel the lane submits to, and the submitters' reply ends.
struct Queue {
    std::pair<ChannelSender<ToyBatchRequest>, RequestReceiver<ToyFamily>> channel = make_channel<ToyBatchRequest>();
    DeferredQueue<ToyFamily> deferred;
    std::vector<ToyReceiver> replies;

    // Stores the receiver before returning the request, so the index passed to reply() is the
    // order of make() calls, whether the request then goes to the channel or straight to the
    // deferred queue.
    ToyBatchRequest make(ToyFamily::Request request) {
        auto [sender, receiver] = make_reply_channel<ServeBatchReply<ToyFamily>>();
        replies.push_back(std::move(receiver));
        return ToyBatchRequest{std::nullopt, std::move(sender), std::move(request), ggml_runtime::new_job_cancel_token()};
    }
    void submit(ToyFamily::Request request) { EXPECT_FALSE(channel.first.send(make(std::move(request)))); }
    RequestReceiver<ToyFamily>& receiver() { return channel.second; }
    // The reply of the n-th submitter, rendered: "ok:<tokens>" or the error text.
    std::string reply(size_t n) {
        auto got = replies[n].receive();
        // No value means that no reply came, which is kept apart from a reply that carries an
        // error.
        if (!got) return "none";
        if (!*got) return serve_batch_error_text("toy", got->error());
        std::string out = "ok:";
        for (uint32_t t : (*got)->tokens) out += std::to_string(t);
        return out;
    }
};

// toy_request() has group 0, so any other group makes the request incompatible with a batch of
// default requests.
ToyFamily::Request in_group(int group) {
    auto r = toy_request();
    r.group = group;
    return r;
}

// Prefill rows that peak at `first[row]`.
std::vector<float> rows_peaking_at(std::vector<uint32_t> first) {
    std::vector<float> logits(first.size() * kToyVocab, 0.0f);
    // Row r begins at r * kToyVocab; with {4, 6} the peaks are at indexes 4 and 14.
    for (size_t r = 0; r < first.size(); ++r) logits[r * kToyVocab + first[r]] = 5.0f;
    return logits;
}

// The deferred groups start as 1, 0, 2 and the channel holds 3, 0. The first call moves 1 to the
// back and takes 0, leaving 2, 1. The second finds no match in one full turn, reads group 3 and
// defers it. The third turns past all three and takes the group 0 arrival.
TEST(TakeCompatibleRequest, RotatesTheDeferredQueueOnceThenReadsOneArrival) {
    Queue q;
    q.deferred.push_back(q.make(in_group(1)));
    q.deferred.push_back(q.make(in_group(0)));
    q.deferred.push_back(q.make(in_group(2)));
    q.submit(in_group(3));
    q.submit(in_group(0));
    const auto first = take_compatible_deferred_request<ToyFamily>(q.deferred, q.receiver(), toy_request());
    ASSERT_TRUE(first);
    EXPECT_EQ(q.deferred.size(), 2u);
    EXPECT_EQ(q.deferred.front().request.group, 2);  // the incompatible one met first went to the back
    // The fitting arrival behind group 3 is not reached, since a call reads at most one request
    // from the channel; this bounds the work of one call.
    EXPECT_FALSE(take_compatible_deferred_request<ToyFamily>(q.deferred, q.receiver(), toy_request()));
    ASSERT_EQ(q.deferred.size(), 3u);
    EXPECT_EQ(q.deferred.back().request.group, 3);  // one arrival read, incompatible, deferred
    EXPECT_TRUE(take_compatible_deferred_request<ToyFamily>(q.deferred, q.receiver(), toy_request()));
}

// Six requests compete for rows 0, 2 and 3. Those that are incompatible, cancelled or refused use
// up no row, so the third, fifth and sixth submissions get the seats.
TEST(ServeBatchRefill, NewcomersShareOnePrefillAndAreSeatedInSlotOrder) {
    Queue q;
    ToyTable table(4);
    auto live = place_slot(table, 1, {5});
    // Each row's scripted first token differs, which shows who sits where. Row 1 peaks at 6, but
    // its slot is already live and must ignore that; row 3 peaks at 7, the stop id.
    ToyFamily::BatchRuntime runtime{rows_peaking_at({4, 6, 3, 7}), std::nullopt, 0, 4, 0, {}, {}, false};
    q.submit(in_group(9));           // never fits: deferred
    auto cancelled = in_group(0);
    q.submit(cancelled);
    q.submit(in_group(0));           // seated in row 0
    auto refused = in_group(0);
    refused.refused = true;
    q.submit(refused);
    q.submit(in_group(0));           // seated in row 2
    q.submit(in_group(0));           // its first token is the stop id in row 3: answered at once
    {
        // cancel the second submission before the refill reads it
        auto peek = q.receiver().try_receive();
        auto second = q.receiver().try_receive();
        ggml_runtime::request_cancel(second->control);
        // Both go to the deferred queue in their old order, which is read before the channel, so
        // they are still the first two requests the refill meets.
        q.deferred.push_back(std::move(*peek));
        q.deferred.push_back(std::move(*second));
    }
    serve_batch_seed_slots<ToyFamily>(table, runtime, 3, q.deferred, q.receiver(), false);

    EXPECT_EQ(runtime.prefills, 1);
    // One prefill covers the three seeded rows. Row 1 is absent because seeding it again would
    // disturb a sequence that is still running.
    EXPECT_EQ(runtime.seeded_rows, (std::vector<size_t>{0, 2, 3}));
    ASSERT_TRUE(table[0] && table[2]);
    EXPECT_EQ(table[0]->state.generated_tokens, (std::vector<uint32_t>{4}));
    EXPECT_EQ(table[1]->state.generated_tokens, (std::vector<uint32_t>{5}));  // the live slot is not stepped
    EXPECT_EQ(table[2]->state.generated_tokens, (std::vector<uint32_t>{3}));
    // Row 3 was seeded and prefilled, but its newcomer finished on the first token, so the row is
    // free again.
    EXPECT_FALSE(table[3]);
    EXPECT_EQ(q.reply(1), "toy serve batch decode failed: seq2seq serve batch slot canceled by transcription control");
    EXPECT_EQ(q.reply(3), "toy serve batch decode failed: refused");
    // The stop id is not stored as a token, so the successful reply has an empty token list.
    EXPECT_EQ(q.reply(5), "ok:");
    ASSERT_EQ(q.deferred.size(), 1u);
    EXPECT_EQ(q.deferred.front().request.group, 9);
}

// Both rows are free and the request would fit, yet an entirely empty table is left alone: no
// prefill runs and the request is not taken from the channel.
TEST(ServeBatchRefill, NothingHappensWithoutALiveSlot) {
    Queue q;
    ToyTable table(2);
    ToyFamily::BatchRuntime runtime{rows_peaking_at({1, 1}), std::nullopt, 0, 2, 0, {}, {}, false};
    q.submit(in_group(0));
    serve_batch_seed_slots<ToyFamily>(table, runtime, 3, q.deferred, q.receiver(), false);
    EXPECT_EQ(runtime.prefills, 0);
    EXPECT_TRUE(q.receiver().try_receive().has_value());  // still waiting in the channel
}

TEST(ServeBatchRefill, AFailedPrefillAnswersEveryNewcomerAlike) {
    Queue q;
    ToyTable table(3);
    auto live = place_slot(table, 0, {5});
    // The prefill error is set, so the toy runtime fails the shared prefill after both newcomers
    // have been seeded.
    ToyFamily::BatchRuntime runtime{{}, ServeBatchError::owner_failed("oom"), 0, 3, 0, {}, {}, false};
    q.submit(in_group(0));
    q.submit(in_group(0));
    serve_batch_seed_slots<ToyFamily>(table, runtime, 3, q.deferred, q.receiver(), false);
    // The owner failure is rendered into a decode failure and that into another, which is why the
    // family prefix appears three times.
    const std::string text = "toy serve batch decode failed: toy serve batch decode failed: toy serve batch owner failed: oom";
    EXPECT_EQ(q.reply(0), text);
    EXPECT_EQ(q.reply(1), text);
    EXPECT_FALSE(table[1]);
    EXPECT_FALSE(table[2]);
    // The failure belongs to the newcomers; the slot that was live before the refill keeps its
    // seat.
    EXPECT_TRUE(table[0]);
}

// The batch has an execution scope. A request without one is refused, one whose seeding fails is
// refused too, and the next good request still gets a seat in the same refill.
TEST(ServeBatchRefill, SeedFailureAndScopelessNewcomersAreRefusedAlone) {
    Queue q;
    ToyTable table(3);
    auto live = place_slot(table, 0, {5});
    execution::NativeExecutionServices services;
    execution::NativeExecutionScope scope;
    scope.owner_number = services.owner_number();
    scope.memory_broker = services.broker();
    table[0]->context.scope = scope;
    ToyFamily::BatchRuntime runtime{rows_peaking_at({1, 2, 3}), std::nullopt, 0, 3, 0, {}, {}, false};
    q.submit(in_group(0));  // no scope while the batch has one
    auto bad = in_group(0);
    bad.bad_row = true;
    auto with_scope = q.make(bad);
    with_scope.scope = scope;
    // Sent by hand because submit() builds its requests without a scope.
    EXPECT_FALSE(q.channel.first.send(std::move(with_scope)));
    auto good = q.make(in_group(0));
    good.scope = scope;
    EXPECT_FALSE(q.channel.first.send(std::move(good)));
    serve_batch_seed_slots<ToyFamily>(table, runtime, 3, q.deferred, q.receiver(), false);
    EXPECT_EQ(q.reply(0), "toy serve batch owner failed: seq2seq serve batch cannot mix requests with and without a native execution context");
    EXPECT_EQ(q.reply(1), "toy serve batch decode failed: toy serve batch owner failed: row");
    ASSERT_TRUE(table[1]);
    // Token 2 is the peak of prefill row 1, so the good request took the first free row, and
    // neither refused request held on to it.
    EXPECT_EQ(table[1]->state.generated_tokens, (std::vector<uint32_t>{2}));
}

}  // namespace
}  // namespace vestral::serve_batch
