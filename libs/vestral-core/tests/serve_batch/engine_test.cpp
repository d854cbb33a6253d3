/*
 * Runs the batch engine over a small test family and compares each reply with what the same
 * request gets when run alone. Most tests queue requests in a Rig, run the engine on the test
 * thread until no sender is left, and then read the replies; requests that arrive in mid-run are
 * sent from the family's decode hook. HashFamily keeps its hook, failure switches and recorded
 * step widths in static state, so the Rig resets it when made and tests set hooks and switches
 * after that. The last test uses real threads instead.
 */
#include "serve_batch/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "hash_family.h"

namespace vestral::serve_batch {
namespace {

using testing::hash_request;
using testing::HashFamily;

using Request = ServeBatchRequest<HashFamily>;
using Reply = ChannelReceiver<ServeBatchReply<HashFamily>>;

// Puts a comma after each token, so {1, 2} becomes "1,2," and an empty list an empty string.
std::string tokens_of(const std::vector<uint32_t>& tokens) {
    std::string out;
    for (uint32_t t : tokens) out += std::to_string(t) + ",";
    return out;
}

// "ok:<tokens>:<finish byte>" or the error's display text.
std::string rendered(const ServeBatchReply<HashFamily>& reply) {
    if (!reply) return serve_batch_error_text("toy", reply.error());
    return "ok:" + tokens_of(reply->tokens) + ":" + std::to_string(static_cast<int>(reply->finish));
}

// As above; "none" when no reply came.
std::string rendered(Reply& reply) {
    // Does not wait for a reply, so the engine must have finished before this is called.
    auto got = reply.try_receive();
    return got ? rendered(*got) : "none";
}

// Uses a fresh resident, so nothing the engine run has built up can affect the expected value.
std::string alone(const HashFamily::Request& request) {
    HashFamily::Resident resident;
    return rendered(HashFamily::run_serial(resident, request));
}

// An engine run on the test thread over requests queued beforehand: it ends once the requests
// queued and those the family's decode hook sends meanwhile are all answered.
struct Rig {
    std::pair<ChannelSender<Request>, RequestReceiver<HashFamily>> channel = make_channel<Request>();
    // Second sender on the same channel, used for all submissions. While it exists the channel
    // stays open and the engine goes on waiting for requests, so a test with a decode hook has to
    // reset it inside the hook.
    std::optional<ChannelSender<Request>> late_sender{channel.first};
    ServeBatchConfig config;
    std::shared_ptr<ServeBatchLeaseHandoff> handoff = std::make_shared<ServeBatchLeaseHandoff>();
    std::vector<std::string> labels;
    std::vector<ServeBatchLeaseHandoff::Value> settled;
    // Parallel to replies: entry i of one belongs to entry i of the other. Both are filled by
    // make, so requests that a test sends by hand are covered too.
    std::vector<HashFamily::Request> sent;
    std::vector<Reply> replies;

    Rig() {
        HashFamily::reset();
        // Queued requests are read at once; the window only runs out while the decode hook still holds a sender.
        config.admission_window = std::chrono::milliseconds(5);
    }
    // Records a copy of the request before moving it into the message, because
    // expect_each_as_alone needs it again after the run.
    Request make(HashFamily::Request request, std::optional<execution::NativeExecutionScope> scope = std::nullopt) {
        sent.push_back(request);
        auto [reply, receiver] = make_reply_channel<ServeBatchReply<HashFamily>>();
        replies.push_back(std::move(receiver));
        return Request{std::move(scope), std::move(reply), std::move(request), ggml_runtime::new_job_cancel_token()};
    }
    void submit(HashFamily::Request request) { EXPECT_FALSE(late_sender->send(make(std::move(request)))); }
    // Can be called once per Rig, as it moves the receiver into the engine. Without a receipt the
    // publish callback is left unset and no labels are recorded.
    void run(bool receipt = true) {
        channel.first.close();
        // The decode hook may still submit; the engine ends once it lets its sender go.
        if (!HashFamily::on_decode) late_sender.reset();
        ServeBatchResidentRuntime<HashFamily> resident;
        if (receipt)
            resident.runtimes.publish = [this](std::string label) {
                labels.push_back(std::move(label));
                return std::make_shared<int>(0);
            };
        resident.settle_lease = [this](ServeBatchLeaseHandoff::Value v) { settled.push_back(v); };
        run_serve_batch_engine<HashFamily>(std::move(channel.second), config, handoff, std::move(resident));
    }
    // Every reply next to the one the request gets alone.
    void expect_each_as_alone() {
        // Reads the replies and runs each request again serially. It belongs after run, and after
        // any check of the recorded step widths.
        for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(rendered(replies[i]), alone(sent[i])) << "request " << i;
    }
    // The widths of consecutive decode steps, repeats folded.
    static std::vector<size_t> width_changes() {
        std::vector<size_t> out;
        for (size_t w : HashFamily::step_widths)
            if (out.empty() || out.back() != w) out.push_back(w);
        return out;
    }
};

TEST(ServeBatchIntake, TakesCompatibleRequestsUpToMaxBatchAndLeavesTheRestPending) {
    struct Case {
        size_t max_batch;
        std::vector<int> pending_groups, channel_groups;
        std::vector<int> taken_groups, left_pending;
        size_t left_in_channel;
    };
    // The first row takes both pending requests of group 0 and then the two from the channel. The
    // group 1 request met on each side ends up pending, in the order found.
    const Case cases[] = {
        {8, {0, 1, 0}, {0, 1, 0}, {0, 0, 0, 0}, {1, 1}, 0},
        {3, {0, 1, 0}, {0, 1, 0}, {0, 0, 0}, {1}, 2},  // full after the first arrival
        {2, {0, 0, 1, 0}, {}, {0, 0}, {1, 0}, 0},       // the scan stops early: the rest keeps its place
        {1, {}, {0, 0}, {0}, {}, 1},                    // serial: nothing waited for
        {8, {1, 0}, {1}, {1, 1}, {0}, 0},               // the pending front leads the pass
    };
    for (const auto& c : cases) {
        Rig rig;
        DeferredQueue<HashFamily> pending;
        for (size_t i = 0; i < c.pending_groups.size(); ++i) pending.push_back(rig.make(hash_request(i, 4, c.pending_groups[i])));
        for (size_t i = 0; i < c.channel_groups.size(); ++i) rig.submit(hash_request(100 + i, 4, c.channel_groups[i]));
        // With both senders gone, a pass that is not full ends at the disconnect and does not sit
        // out the 60 second window.
        rig.late_sender.reset();
        rig.channel.first.close();
        auto taken = serve_batch_take_requests<HashFamily>(pending, rig.channel.second, c.max_batch, std::chrono::seconds(60));
        ASSERT_TRUE(taken);
        std::vector<int> groups, left;
        for (const auto& r : *taken) groups.push_back(r.request.group);
        for (const auto& r : pending) left.push_back(r.request.group);
        EXPECT_EQ(groups, c.taken_groups) << c.max_batch;
        EXPECT_EQ(left, c.left_pending) << c.max_batch;
        // Requests sent before the close can still be received, so this counts those the pass did
        // not read.
        size_t in_channel = 0;
        while (rig.channel.second.try_receive()) ++in_channel;
        EXPECT_EQ(in_channel, c.left_in_channel) << c.max_batch;
    }
}

TEST(ServeBatchIntake, GivesNothingOnceDisconnectedWithNothingPending) {
    Rig rig;
    rig.late_sender.reset();
    rig.channel.first.close();
    DeferredQueue<HashFamily> pending;
    // The result is absent, not an empty list. A pass with requests yields a list, so this tells
    // the caller that no more work will come.
    EXPECT_FALSE(serve_batch_take_requests<HashFamily>(pending, rig.channel.second, 8, std::chrono::seconds(60)));
}

TEST(ServeBatchEngine, StartsAtThePowerOfTwoAboveTheLiveCountAndAnswersEachAsAlone) {
    struct Case {
        size_t requests, max_batch, first_width;
    };
    // The width is the live count rounded up to a power of two and capped at max_batch: 3 gives 4,
    // 5 gives 8, but 6 stays 6 where the cap is 6. With three requests and a cap of 2, the third
    // has to be answered later.
    for (const Case c : {Case{2, 8, 2}, Case{3, 8, 4}, Case{5, 8, 8}, Case{6, 6, 6}, Case{3, 2, 2}}) {
        Rig rig;
        rig.config.max_batch = c.max_batch;
        // Budgets differ from request to request, so the rows of a batch do not all end at the
        // same step.
        for (size_t i = 0; i < c.requests; ++i) rig.submit(hash_request(10 + i, 3 + i));
        rig.run();
        ASSERT_FALSE(HashFamily::step_widths.empty());
        EXPECT_EQ(HashFamily::step_widths.front(), c.first_width) << c.requests << "/" << c.max_batch;
        rig.expect_each_as_alone();
    }
}

// Both arrivals are read during a rebucket's replay steps; the budgets are such that the six
// newcomers use theirs up at the same step, with all eight slots live until then.
TEST(ServeBatchEngine, GrowsByAdmissionAndShrinksWhenSixOfEightSlotsFinish) {
    Rig rig;
    rig.submit(hash_request(1, 30));
    rig.submit(hash_request(2, 30));
    // Two live requests grow to four and then to eight. The six newcomers have small budgets and
    // finish first, which leaves the two with a budget of 30.
    HashFamily::on_decode = [&](size_t step) {
        if (step == 1)
            for (uint64_t a : {3, 4}) rig.submit(hash_request(a, 7));
        if (step == 3) {
            for (uint64_t a : {5, 6, 7, 8}) rig.submit(hash_request(a, 6));
            // The last arrivals are in, so the sender is released; otherwise the engine would keep
            // waiting for more after the last reply.
            rig.late_sender.reset();
        }
    };
    rig.run();
    // The batch drops from 8 straight to 2, without a stop at width 4.
    EXPECT_EQ(Rig::width_changes(), (std::vector<size_t>{2, 4, 8, 2}));
    rig.expect_each_as_alone();
}

TEST(ServeBatchEngine, RefillsEmptiedSlotsWithArrivalsBetweenSteps) {
    Rig rig;
    rig.submit(hash_request(1, 12));
    // The budget of 2 makes this request finish long before its partners and frees a slot for
    // request 5, which arrives at step 3.
    rig.submit(hash_request(2, 2));
    rig.submit(hash_request(3, 12));
    rig.submit(hash_request(4, 12));
    HashFamily::on_decode = [&](size_t step) {
        if (step == 3) {
            rig.submit(hash_request(5, 5));
            rig.late_sender.reset();
        }
    };
    rig.run();
    // One single width shows that the newcomer went into the free slot and the batch was not
    // rebuilt at another size.
    EXPECT_EQ(Rig::width_changes(), (std::vector<size_t>{4}));
    rig.expect_each_as_alone();
}

TEST(ServeBatchEngine, IncompatibleArrivalsWaitForALaterPassAndPendingRequestsOutliveTheChannel) {
    Rig rig;
    rig.submit(hash_request(1, 6, 0));
    rig.submit(hash_request(2, 6, 1));
    rig.submit(hash_request(3, 6, 0));
    rig.submit(hash_request(4, 6, 1));
    HashFamily::on_decode = [&](size_t step) {
        // Sent during the first decode step, after which the channel has no sender. The group 1
        // requests and this one of group 2 must still be answered from the pending queue.
        if (step == 0) {
            rig.submit(hash_request(5, 6, 2));
            rig.late_sender.reset();
        }
    };
    rig.run();
    rig.expect_each_as_alone();
    // One pass per group. The second pass also has two requests but adds no runtime label, because
    // the runtime of width 2 from the first pass is used again. The last pass has one request and
    // takes the serial path.
    EXPECT_EQ(rig.labels, (std::vector<std::string>{"serve-batch.session-state:active-slots=2:max-batch=8",
                                                    "serve-batch.batch-runtime-width=2",
                                                    "serve-batch.session-state:active-slots=2:max-batch=8",
                                                    "serve-batch.session-state:active-slots=1:max-batch=8",
                                                    "serve-batch.serial-runtime"}));
}

TEST(ServeBatchEngine, TheTraceNamesTheFamilyAndHowManyRequestsAPassTook) {
    Rig rig;
    rig.config.trace = true;
    for (uint64_t a : {1, 2, 3}) rig.submit(hash_request(a, 2));
    ::testing::internal::CaptureStderr();
    rig.run();
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("vestral toy serve batch: drained 3 request(s)\n"), std::string::npos) << trace;
}

TEST(ServeBatchEngine, MaxBatchOneRunsEveryRequestSerially) {
    Rig rig;
    rig.config.max_batch = 1;
    // The long window would stall the test if a pass waited for more requests after taking its
    // one.
    rig.config.admission_window = std::chrono::seconds(60);  // never waited for: a pass is full at once
    for (uint64_t a : {1, 2, 3}) rig.submit(hash_request(a, 5));
    rig.run();
    EXPECT_TRUE(HashFamily::step_widths.empty());
    EXPECT_EQ(HashFamily::builds, 0);
    rig.expect_each_as_alone();
    // The serial runtime is announced once for three passes, so it is kept between them.
    EXPECT_EQ(rig.labels, (std::vector<std::string>{"serve-batch.session-state:active-slots=1:max-batch=1", "serve-batch.serial-runtime",
                                                    "serve-batch.session-state:active-slots=1:max-batch=1",
                                                    "serve-batch.session-state:active-slots=1:max-batch=1"}));
}

TEST(ServeBatchEngine, ALoneRequestIsNeitherValidatedNorCancelCheckedAndRecordsNothingWithoutAReceipt) {
    Rig rig;
    auto refused = hash_request(1, 5);
    refused.refused = true;  // the serial run itself refuses it
    auto request = rig.make(refused);
    // Cancelled before it is even sent. The reply is still the refusal from the serial run, which
    // shows that the cancel flag is not looked at for a lone request.
    ggml_runtime::request_cancel(request.control);
    EXPECT_FALSE(rig.late_sender->send(std::move(request)));
    rig.run(false);
    EXPECT_EQ(rendered(rig.replies[0]), "toy serve batch decode failed: refused");
    EXPECT_TRUE(rig.labels.empty());
}

TEST(ServeBatchEngine, EveryRequestGetsOneReplyInEveryFailurePath) {
    struct Case {
        std::string name;
        // Runs after the Rig has reset the family and before the requests are sent, so it can set
        // a failure switch or edit a request.
        std::function<void(Rig&, std::vector<HashFamily::Request>&)> script;
        std::vector<std::string> replies;  // "alone" stands for the request's own serial tokens
    };
    // A failure of the decode step, the logits check or the build reaches all three requests, with
    // a prefix added at each level it passes. A bad row or a refused request costs just that
    // request its tokens, and the other two are answered as usual.
    const std::vector<Case> cases = {
        {"decode step fails",
         [](Rig&, auto&) { HashFamily::fail_decode_at = 2; },
         std::vector<std::string>(3, "toy serve batch decode failed: toy serve batch decode failed: toy serve batch decode failed: boom")},
        {"logits of the wrong width",
         [](Rig&, auto&) { HashFamily::wrong_logits_width = true; },
         std::vector<std::string>(3, "toy serve batch decode failed: toy serve batch decode failed: seq2seq serve batch logits width mismatch: got 63, expected 64")},
        {"batch runtime cannot be built",
         [](Rig&, auto&) { HashFamily::fail_build = true; },
         std::vector<std::string>(3, "toy serve batch decode failed: toy serve batch decode failed: no memory")},
        {"one row cannot be seeded", [](Rig&, auto& requests) { requests[1].bad_row = true; },
         {"alone", "toy serve batch decode failed: toy serve batch owner failed: row", "alone"}},
        {"one request refused", [](Rig&, auto& requests) { requests[0].refused = true; },
         {"toy serve batch decode failed: refused", "alone", "alone"}},
    };
    for (const auto& c : cases) {
        Rig rig;
        std::vector<HashFamily::Request> requests = {hash_request(1, 6), hash_request(2, 6), hash_request(3, 6)};
        c.script(rig, requests);
        for (auto& r : requests) rig.submit(r);
        rig.run();
        for (size_t i = 0; i < requests.size(); ++i) {
            // The expected tokens come from a newly made request, not from the one the script may
            // have edited.
            const std::string want = c.replies[i] == "alone" ? alone(hash_request(1 + i, 6)) : c.replies[i];
            EXPECT_EQ(rendered(rig.replies[i]), want) << c.name << " request " << i;
        }
    }
}

TEST(ServeBatchEngine, CancelledOrRefusedPartnersLeaveTheOtherOnTheSerialPath) {
    // Two ways to lose one of two requests before decoding. The remaining one is then alone, so no
    // batch runtime is built and no batch step runs. Unlike for a lone request, the cancel flag
    // does count here.
    for (bool cancel : {true, false}) {
        Rig rig;
        auto first = hash_request(1, 6);
        first.refused = !cancel;
        auto request = rig.make(first);
        if (cancel) ggml_runtime::request_cancel(request.control);
        EXPECT_FALSE(rig.late_sender->send(std::move(request)));
        rig.submit(hash_request(2, 6));
        rig.run();
        EXPECT_EQ(rendered(rig.replies[0]), cancel ? "toy serve batch decode failed: seq2seq serve batch slot canceled by transcription control"
                                                   : "toy serve batch decode failed: refused");
        EXPECT_EQ(rendered(rig.replies[1]), alone(hash_request(2, 6)));
        EXPECT_TRUE(HashFamily::step_widths.empty());
        EXPECT_EQ(HashFamily::builds, 0);
    }
}

TEST(ServeBatchEngine, MixedScopesFailTheBatchAndAGoneReceiverHoldsNothingUp) {
    Rig rig;
    EXPECT_FALSE(rig.late_sender->send(rig.make(hash_request(1, 6))));
    // An empty scope still counts as having one, which is enough to clash with the request before
    // it. Both are sent by hand because submit has no scope argument.
    EXPECT_FALSE(rig.late_sender->send(rig.make(hash_request(2, 6), execution::NativeExecutionScope{})));
    rig.submit(hash_request(3, 6, 1));
    rig.submit(hash_request(4, 6, 1));
    { auto gone = std::move(rig.replies[2]); }
    rig.run();
    const std::string mixed =
        "toy serve batch decode failed: toy serve batch owner failed: seq2seq serve batch cannot mix requests with and without a native execution context";
    EXPECT_EQ(rendered(rig.replies[0]), mixed);
    EXPECT_EQ(rendered(rig.replies[1]), mixed);
    // Requests 3 and 4 form a later pass of group 1. It runs although the first batch failed, and
    // the dropped receiver of request 3 does not keep request 4 from its reply.
    EXPECT_EQ(rendered(rig.replies[3]), alone(hash_request(4, 6, 1)));
}

TEST(ServeBatchEngine, SettlesTheHandedValueAndClosesTheHandoffAtTheEnd) {
    Rig rig;
    // Put in before the engine starts. The value must come out of the settle callback once and
    // unchanged.
    rig.handoff->put({4, 2});
    rig.submit(hash_request(1, 3));
    rig.run();
    EXPECT_EQ(rig.settled, (std::vector<ServeBatchLeaseHandoff::Value>{{4, 2}}));
    // The engine closed the handoff on its way out, so a value put in afterwards is not kept and
    // take finds nothing.
    rig.handoff->put({5, 5});
    EXPECT_FALSE(rig.handoff->take());  // closed
}

TEST(ServeBatchEngine, ConcurrentSubmittersEachGetTheirRequestsOwnTokens) {
    auto [sender, receiver] = make_channel<Request>();
    // Done before any thread starts, because the state it resets is shared by all of them.
    HashFamily::reset();
    ServeBatchConfig config;
    std::thread owner([receiver = std::move(receiver), config]() mutable {
        run_serve_batch_engine<HashFamily>(std::move(receiver), config, std::make_shared<ServeBatchLeaseHandoff>(),
                                           ServeBatchResidentRuntime<HashFamily>{});
    });
    constexpr size_t kSubmitters = 8, kEach = 6;
    std::vector<std::string> got(kSubmitters * kEach), want(kSubmitters * kEach);
    std::vector<std::thread> submitters;
    for (size_t s = 0; s < kSubmitters; ++s)
        submitters.emplace_back([&, s, sender = sender] {
            for (size_t k = 0; k < kEach; ++k) {
                // Gives each request its own place in got and want, so the threads write to
                // different elements and need no lock. Submitter 2 with k = 3 has n = 15, which
                // gives a budget of 2 + 105 % 11 = 8 and group 1.
                const size_t n = s * kEach + k;
                auto request = hash_request(n + 1, 2 + (n * 7) % 11, static_cast<int>(n % 2));
                auto [reply, receiver] = make_reply_channel<ServeBatchReply<HashFamily>>();
                EXPECT_FALSE(sender.send(Request{std::nullopt, std::move(reply), request, ggml_runtime::new_job_cancel_token()}));
                // Waits for the answer before sending the next request, so at most eight requests
                // are open at a time.
                auto answer = receiver.receive();
                got[n] = answer ? rendered(*answer) : "none";
                want[n] = alone(request);
            }
        });
    // The order matters: the engine ends when all senders are gone. The submitters' copies go with
    // their threads and the original is closed next; joining the owner before that would wait
    // forever.
    for (auto& t : submitters) t.join();
    sender.close();
    owner.join();
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vestral::serve_batch
