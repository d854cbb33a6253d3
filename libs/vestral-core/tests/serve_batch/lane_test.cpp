/*
 * Checks serve-batch lanes at four levels: submitting to a running lane, running the owner thread
 * over a prefilled channel, publishing lanes through a registry inside candidate attempts, and the
 * full serve_batch_lane entry. Replies are turned into text and compared with lane_alone, which
 * decodes the same request on the calling thread. All tests share the static script of HashFamily,
 * so each starts from a reset, made directly or by constructing Gate or Publication, and arms its
 * hooks before the owner thread that reads them starts.
 */
#include "serve_batch/lane_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "hash_family.h"

namespace vestral::serve_batch {
namespace {

using testing::hash_request;
using testing::HashFamily;

using Lane = ServeBatchLane<HashFamily>;
using Registry = LaneRegistry<std::string, Lane>;

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the cause. Tokens 4 and 9 become "ok:4,9,".
std::string tokens_of(const ServeBatchReply<HashFamily>& reply) {
    if (!reply) return serve_batch_error_text("toy", reply.error());
    std::string out = "ok:";
    for (uint32_t t : reply->tokens) out += std::to_string(t) + ",";
    return out;
}

// Runs on_serial and serial_failure too, on the calling thread. Under a Gate, the owner must have
// entered first, or this call would be the one held.
std::string lane_alone(const HashFamily::Request& request) {
    HashFamily::Resident resident;
    return tokens_of(HashFamily::run_serial(resident, request));
}

ServeBatchConfig serial_config() {
    ServeBatchConfig config;
    // A batch limit of 1 sends each request through run_serial, and a single queue place lets a
    // few callers fill the queue.
    config.max_batch = 1;
    config.queue_capacity = 1;
    return config;
}

std::shared_ptr<Lane> started(ServeBatchConfig config = serial_config()) {
    auto lane = start_serve_batch_lane<HashFamily>(config, "vestral-toy-serve-batch-Cpu-1");
    EXPECT_TRUE(lane);
    return *lane;
}

// Blocks the caller until a reply or an error. The budget is fixed at 4, so expected tokens have
// to be computed with hash_request(audio, 4) as well.
ServeBatchReply<HashFamily> submit(Lane& lane, uint64_t audio) {
    return submit_serve_batch_job<HashFamily>(lane, hash_request(audio, 4), ggml_runtime::new_job_cancel_token());
}

// Requests for audio 1, 2 and 3 waiting on a channel for an owner thread, with their answers.
struct QueuedRequests {
    ChannelSender<ServeBatchRequest<HashFamily>> sender;
    ChannelReceiver<ServeBatchRequest<HashFamily>> receiver;
    // Kept in sending order: replies[0] belongs to audio 1.
    std::vector<ChannelReceiver<ServeBatchReply<HashFamily>>> replies;
};

QueuedRequests queue_three_requests() {
    // Eight places are more than the three requests need, so they all fit although no owner is
    // receiving yet.
    auto [sender, receiver] = make_bounded_channel<ServeBatchRequest<HashFamily>>(8);
    std::vector<ChannelReceiver<ServeBatchReply<HashFamily>>> replies;
    for (uint64_t audio : {1, 2, 3}) {
        auto [reply, answer] = make_reply_channel<ServeBatchReply<HashFamily>>();
        EXPECT_FALSE(sender.send({std::nullopt, std::move(reply), hash_request(audio, 4), ggml_runtime::new_job_cancel_token()}));
        replies.push_back(std::move(answer));
    }
    return {std::move(sender), std::move(receiver), std::move(replies)};
}

// Holds the owner thread inside its next serial run until released.
struct Gate {
    std::promise<void> entered, release;
    // Declared after release because its initializer takes the future from that promise.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    Gate() {
        HashFamily::reset();
        HashFamily::on_serial = [this] {
            // Only the first run is held. Later ones, including those made by lane_alone on the
            // test thread, pass straight through, and entered is not set twice, which would throw.
            if (held.exchange(true)) return;
            entered.set_value();
            released.wait();
        };
    }
    // The hook captures this, so it must not outlive the gate. Tests declare the gate before the
    // lane, which means the lane is destroyed first.
    ~Gate() { HashFamily::on_serial = nullptr; }
};

TEST(ServeBatchLaneSubmission, AnswersWithTheEnginesReplyAndClearsAliveOnceStopped) {
    HashFamily::reset();
    auto lane = started();
    EXPECT_TRUE(lane->live());
    EXPECT_EQ(tokens_of(submit(*lane, 7)), lane_alone(hash_request(7, 4)));
    lane->stop();
    EXPECT_FALSE(lane->live());
    // A submit after the stop comes back with an error instead of waiting for an owner that has
    // ended.
    EXPECT_EQ(tokens_of(submit(*lane, 8)), "toy serve batch owner thread is disconnected");
}

TEST(ServeBatchLaneSubmission, AFullQueueIsRetriedUntilTheSubmitDeadline) {
    Gate gate;
    auto config = serial_config();
    config.submit_deadline = std::chrono::milliseconds(20);
    auto lane = started(config);
    auto first = std::async(std::launch::async, [&] { return submit(*lane, 1); });
    // Once the owner is inside the first run, that request has left the queue and its one place is
    // free for the next two callers.
    gate.entered.get_future().wait();
    // One of the next two fills the queue's one place; the other finds it full.
    auto second = std::async(std::launch::async, [&] { return submit(*lane, 2); });
    auto third_call = std::async(std::launch::async, [&] { return submit(*lane, 3); });
    // The queued one waits for the held engine; the refused one returns.
    while (second.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           third_call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    // Released only after one caller has returned. An earlier release could free the place in time
    // for both to be served, and no one would see a full queue.
    gate.release.set_value();
    const auto second_reply = second.get();
    const auto third = third_call.get();
    EXPECT_EQ(tokens_of(first.get()), lane_alone(hash_request(1, 4)));
    const std::string full = "toy serve batch queue is full";
    // Comparing the two booleans with != demands exactly one refusal; which caller gets it depends
    // on thread timing.
    EXPECT_TRUE((tokens_of(second_reply) == full) != (tokens_of(third) == full)) << tokens_of(second_reply) << " / " << tokens_of(third);
    // Picks the reply that was not refused: if audio 2 found the queue full, the tokens must be
    // those of audio 3, otherwise those of audio 2.
    EXPECT_EQ(tokens_of(second_reply) == full ? tokens_of(third) : tokens_of(second_reply),
              lane_alone(hash_request(tokens_of(second_reply) == full ? 3 : 2, 4)));
}

TEST(ServeBatchLaneSubmission, ASlowReplyTimesOutAndIsLostWhenItComes) {
    Gate gate;
    auto config = serial_config();
    // The owner is held at the gate, so no answer can arrive within these 10 ms.
    config.reply_timeout = std::chrono::milliseconds(10);
    auto lane = started(config);
    EXPECT_EQ(tokens_of(submit(*lane, 1)), "toy serve batch owner reply timed out");
    // Has to come before the next submit, which needs the same owner to finish the abandoned
    // request first.
    gate.release.set_value();
    config.reply_timeout = std::chrono::seconds(60);
    // The same lane is given a longer timeout, so a correct second answer shows that the owner
    // outlived the lost reply and did not hand it to the next caller.
    lane->config = config;
    EXPECT_EQ(tokens_of(submit(*lane, 2)), lane_alone(hash_request(2, 4)));
}

TEST(ServeBatchLaneSubmission, AStoppedLaneStillAnswersTheJobItHolds) {
    Gate gate;
    auto lane = started();
    auto first = std::async(std::launch::async, [&] { return submit(*lane, 1); });
    gate.entered.get_future().wait();
    // Stopping happens on another thread because the owner is still held and only this thread can
    // release it; a stop that waits for the owner would otherwise block the test.
    auto stopping = std::async(std::launch::async, [&] { lane->stop(); });
    while (lane->worker.sender()) std::this_thread::yield();
    // The loop above has seen the sender go away, so this request is turned down because the lane
    // is closed, while the first one is still being decoded.
    EXPECT_EQ(tokens_of(submit(*lane, 2)), "toy serve batch owner thread is disconnected");
    gate.release.set_value();
    EXPECT_EQ(tokens_of(first.get()), lane_alone(hash_request(1, 4)));
    stopping.get();
    EXPECT_FALSE(lane->live());
}

// An exception out of a decode ends the owner thread, not the process: the request being decoded
// and those queued behind it are dropped unanswered (their callers read "disconnected"), the
// failure is reported, and the lane reads as gone.
TEST(ServeBatchLaneOwner, AThrowingDecodeEndsOnlyTheOwnerThread) {
    struct Case {
        const char* name;
        size_t max_batch;  // 1: each request runs lane_alone; 2: the first two share a batch
        std::function<void()> arm;
    };
    const Case cases[] = {
        {"serial run", 1, [] { HashFamily::on_serial = [] { throw std::bad_alloc(); }; }},
        {"batched decode step", 2, [] { HashFamily::on_decode = [](size_t) { throw std::bad_alloc(); }; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashFamily::reset();
        // Armed after the reset, which would clear the hook.
        c.arm();
        ServeBatchConfig config;
        config.max_batch = c.max_batch;
        auto [sender, receiver, replies] = queue_three_requests();
        sender.close();  // an engine that survived would answer all three and return
        auto alive = std::make_shared<std::atomic<bool>>(true);
        ::testing::internal::CaptureStderr();
        // The receiver is moved into the thread, and the lambda is mutable so that it can be moved
        // on into the owner. No copy stays with the test to keep the queued requests alive.
        std::thread owner([&, receiver = std::move(receiver)]() mutable {
            serve_batch_owner_thread<HashFamily>(std::nullopt, std::move(receiver), config, std::make_shared<ServeBatchLeaseHandoff>(), alive);
        });
        // Joining first makes the flag and the captured log final before they are read.
        owner.join();
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(alive->load());
        // An empty receive means that the reply sender was dropped; an error sent as an answer
        // would still count as a value here.
        for (auto& answer : replies) EXPECT_FALSE(answer.receive().has_value());
        EXPECT_NE(log.find("toy serve batch owner thread failed: std::bad_alloc"), std::string::npos) << log;
    }
    // Removes the throwing hook, which lane_alone in a later test would otherwise run into as
    // well.
    HashFamily::reset();
}

// A failure that poisoned the runtime ends the engine once its pass is answered: the requests
// still waiting are dropped (their callers read "disconnected") and the lane reads as gone, so the
// next request gets a fresh lane. A plain failure fails only its own pass.
TEST(ServeBatchLaneOwner, APoisonedRuntimeEndsTheLaneOnceItsPassIsAnswered) {
    struct Case {
        const char* name;
        size_t max_batch;  // 1: the serial run fails; 2: the first two share a batch whose first step fails
        bool poisoned;
        size_t answered;  // of three requests
    };
    // The last number follows from who shares the failing pass. Poisoned, a serial pass answers
    // one request and a batch of two answers both, and the rest are dropped. With a plain failure
    // the owner carries on and all three get a reply, be it tokens or an error.
    const Case cases[] = {
        {"serial run, plain failure", 1, false, 3},
        {"serial run, poisoned", 1, true, 1},
        {"batched step, plain failure", 2, false, 3},
        {"batched step, poisoned", 2, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashFamily::reset();
        // Must precede scripted_failure below, which copies the flag into the error it returns.
        HashFamily::poison = c.poisoned;
        if (c.max_batch == 1) {
            HashFamily::serial_failure = HashFamily::scripted_failure("device lost");
        } else {
            // Step numbers keep growing across batches, so step 0 occurs once: it fails the pair
            // that shares the first batch and leaves the third request alone.
            HashFamily::fail_decode_at = 0;
        }
        ServeBatchConfig config;
        config.max_batch = c.max_batch;
        auto [sender, receiver, replies] = queue_three_requests();
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::thread owner([&, receiver = std::move(receiver)]() mutable {
            serve_batch_owner_thread<HashFamily>(std::nullopt, std::move(receiver), config, std::make_shared<ServeBatchLeaseHandoff>(), alive);
        });
        // A lane that serves on waits for more requests; a poisoned one ends by itself.
        if (c.poisoned) {
            // The wait is bounded, so a lane that wrongly lives on shows up as a failed check;
            // closing the channel afterwards still gives it a reason to end.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (alive->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_FALSE(alive->load());
        }
        // The channel stays open until here, so an owner that ended earlier did so because of the
        // poison and not because its input ran out.
        sender.close();
        owner.join();
        size_t answered = 0;
        for (auto& answer : replies) {
            auto reply = answer.receive();
            if (!reply) continue;
            // Only the first answer has to be an error. In the plain batched case the third
            // request is decoded after the failed step and may succeed.
            if (answered++ == 0) {
                ASSERT_FALSE(reply->has_value());
            }
        }
        EXPECT_EQ(answered, c.answered);
    }
    HashFamily::reset();
}

// A candidate attempt on the calling thread, finished by the test.
struct Attempt {
    // The attempt begins with the construction of this object, so its place in a test's scope
    // decides which acquire calls belong to it.
    std::optional<execution::CandidateAttemptGuard> guard{execution::begin_candidate_attempt()};
    void finish(bool commit) {
        execution::finish_candidate_attempt(std::move(*guard), commit);
        // Moving out of the optional leaves it engaged; without the reset the destructor would
        // finish the attempt a second time.
        guard.reset();
    }
    ~Attempt() {
        // An attempt left unfinished, for instance by a failed ASSERT, is rolled back.
        if (guard) finish(false);
    }
};

struct Publication {
    Registry registry{registry::LaneResetLocking::Nested};
    // Counts how often a lane really had to be started, which tells reuse from a second start.
    int starts = 0;
    Publication() { HashFamily::reset(); }
    std::expected<std::shared_ptr<Lane>, ServeBatchError> acquire(const std::string& key) {
        // The start function is handed over, not called here; acquire decides whether an existing
        // lane makes it unnecessary.
        return acquire_serve_batch_lane(registry, key, [&]() -> std::expected<std::shared_ptr<Lane>, std::string> {
            ++starts;
            return started();
        });
    }
    bool published(const std::string& key) {
        // Looks at the cache alone, so a lane that is started but not yet committed reads as
        // unpublished.
        auto lock = registry.cache()->mutex.lock();
        return registry.cache()->lanes.contains(key);
    }
    size_t starting() {
        auto lock = registry.pending()->mutex.lock();
        // Counts the starts whose outcome is still open; it has to return to 0 after a commit, a
        // rollback or a registry reset.
        return registry.pending()->starts.size();
    }
};

TEST(ServeBatchLanePublication, WithoutAnAttemptNothingIsTouched) {
    Publication p;
    const auto lane = p.acquire("k");
    ASSERT_FALSE(lane);
    EXPECT_EQ(serve_batch_error_text("toy", lane.error()),
              "toy serve batch owner thread spawn failed: serve-batch publication requires an active candidate activation attempt");
    // The refusal comes before the start function is called, so no owner thread is left over.
    EXPECT_EQ(p.starts, 0);
}

TEST(ServeBatchLanePublication, ALaneStartedInAnAttemptIsPublishedOnCommitAndReusedAfter) {
    Publication p;
    std::shared_ptr<Lane> lane;
    {
        Attempt attempt;
        lane = *p.acquire("k");
        // The same attempt asks again before it commits: it gets its own lane, never waits for it.
        EXPECT_EQ(*p.acquire("k"), lane);
        // The attempt can use its lane already, but others do not find it in the cache until the
        // commit.
        EXPECT_FALSE(p.published("k"));
        attempt.finish(true);
    }
    EXPECT_TRUE(p.published("k"));
    EXPECT_EQ(p.starting(), 0u);
    // This attempt is rolled back by its destructor. It only reuses a committed lane, and starts
    // staying at 1 shows that nothing new was made.
    Attempt later;
    EXPECT_EQ(*p.acquire("k"), lane);
    EXPECT_EQ(p.starts, 1);
    EXPECT_EQ(tokens_of(submit(*lane, 5)), lane_alone(hash_request(5, 4)));
}

TEST(ServeBatchLanePublication, ARolledBackAttemptStopsItsLaneAndWakesWaitersWithout) {
    Publication p;
    std::shared_ptr<Lane> lane;
    std::future<std::shared_ptr<Lane>> waiter;
    {
        Attempt attempt;
        lane = *p.acquire("k");
        auto waited = std::make_shared<registry::LaneStartSlot<Lane>>();
        {
            auto lock = p.registry.pending()->mutex.lock();
            // Replaces the placeholder with the slot of the running start. The lock covers only
            // this lookup and is released before the attempt is finished.
            waited = p.registry.pending()->starts.at("k");
        }
        // The slot is captured by value, so the waiter keeps it alive even after its entry has
        // left the pending map.
        waiter = std::async(std::launch::async, [waited] { return waited->wait(); });
        attempt.finish(false);
    }
    // The waiter is woken with a null lane, not left blocked on a start that will not be
    // committed.
    EXPECT_EQ(waiter.get(), nullptr);
    EXPECT_FALSE(lane->live());
    EXPECT_FALSE(p.published("k"));
    EXPECT_EQ(p.starting(), 0u);
    Attempt next;
    // lane still holds the stopped object, so a new lane cannot have the same address and the
    // comparison is meaningful.
    EXPECT_NE(*p.acquire("k"), lane);
    EXPECT_EQ(p.starts, 2);
}

TEST(ServeBatchLanePublication, ACommitAfterTheRegistryWasClearedStopsItsLane) {
    Publication p;
    Attempt attempt;
    const auto lane = *p.acquire("k");
    // Clears the registry between start and commit, which takes away the pending entry that the
    // commit would have settled.
    p.registry.reset();
    EXPECT_EQ(p.starting(), 0u);
    attempt.finish(true);
    EXPECT_FALSE(p.published("k"));
    // With no place to publish it, the commit stops the lane, so its owner thread does not stay
    // behind unseen.
    EXPECT_FALSE(lane->live());
}

TEST(ServeBatchLanePublication, AnotherAttemptWaitsForTheStartAndSharesTheCommittedLane) {
    Publication p;
    std::promise<void> asked;
    Attempt first;
    const auto lane = *p.acquire("k");
    auto second = std::async(std::launch::async, [&] {
        Attempt attempt;
        asked.set_value();
        auto got = p.acquire("k");
        attempt.finish(true);
        return got ? *got : nullptr;
    });
    // Shows only that the second thread is about to ask. Whether it then waits on the start or
    // finds the lane already committed, it must get the same lane with one start.
    asked.get_future().wait();
    first.finish(true);
    EXPECT_EQ(second.get(), lane);
    EXPECT_EQ(p.starts, 1);
}

TEST(ServeBatchLanePublication, AStartWhoseActionsNeverRunSettlesWithoutALane) {
    Publication p;
    // A worker carrying an attempt's token but no journal: staged actions are dropped unrun.
    const auto saved = execution::swap_job_token_slot({1, 4242});
    const auto lane = p.acquire("k");
    ASSERT_TRUE(lane);
    EXPECT_EQ(p.starting(), 0u);
    // The caller keeps a working lane although nothing was published; only the registry forgets
    // it.
    EXPECT_TRUE((*lane)->live());
    EXPECT_EQ(tokens_of(submit(**lane, 3)), lane_alone(hash_request(3, 4)));
    // The saved token is put back before a real attempt begins on this thread.
    execution::swap_job_token_slot(saved);
    Attempt other;
    EXPECT_TRUE(p.acquire("k"));
    // The first lane did not reach the cache, so the same key needs a second start.
    EXPECT_EQ(p.starts, 2);
}

// Callers hold cache.mutex. Evicted lanes are handed out through dropped, so the caller can
// destroy them after releasing the lock.
bool publish(Registry::LaneCache& cache, const std::string& key, std::shared_ptr<Lane> lane, DroppedLanes<Lane>& dropped) {
    return publish_serve_batch_lane<std::string, Lane>(cache, key, std::move(lane), dropped);
}

TEST(ServeBatchLanePublication, AFullCacheEvictsTheLeastRecentlyUsedIdleLane) {
    Publication p;
    auto& cache = *p.registry.cache();
    DroppedLanes<Lane> dropped;
    std::vector<std::shared_ptr<Lane>> lanes;
    for (int i = 0; i < 5; ++i) lanes.push_back(started());
    {
        auto lock = cache.mutex.lock();
        // k0 to k3 fill the cache; the fifth lane below is the first that needs an eviction.
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(publish(cache, "k" + std::to_string(i), lanes[i], dropped));
        (void)find_serve_batch_lane<std::string, Lane>(cache, "k0");  // k1 is now the oldest
    }
    std::weak_ptr<Lane> k1 = lanes[1];
    // Gives up the test's own references to k0 and k1, which makes them idle. k2 and k3 stay in
    // use through the vector, so only these two can be evicted, and the lookup has made k0 the
    // more recent.
    lanes[0].reset();
    lanes[1].reset();
    {
        auto lock = cache.mutex.lock();
        EXPECT_TRUE(publish(cache, "k4", lanes[4], dropped));
        EXPECT_FALSE(cache.lanes.contains("k1"));
        EXPECT_TRUE(cache.lanes.contains("k0"));
    }
    // Until this point the evicted lane lives on in dropped; clearing it outside the lock releases
    // the last reference, which the weak pointer confirms.
    dropped.clear();
    EXPECT_TRUE(k1.expired());
    // Every published lane in use: the new one stays unpublished.
    lanes[0] = cache.lanes.at("k0");
    auto fifth = started();
    auto lock = cache.mutex.lock();
    // k0, k2, k3 and k4 are all referenced from the vector now, so there is no idle lane to remove
    // and the cache keeps its four entries.
    EXPECT_FALSE(publish(cache, "k5", fifth, dropped));
    EXPECT_EQ(cache.lanes.size(), 4u);
}

TEST(ServeBatchLaneEntry, RefusesWhatCannotBeBatchedBeforeTouchingTheRegistry) {
    struct Case {
        const char* name;
        size_t max_batch;
        bool gpu_class, use_scheduler;
        const char* text;
    };
    const Case cases[] = {
        {"max batch 1", 1, true, false, "toy serve batch requires max batch >= 2 when enabled, got 1"},
        {"max batch 0", 0, true, false, "toy serve batch requires max batch >= 2 when enabled, got 0"},
        {"not gpu-class", 4, false, false, "toy serve batch supports only gpu-class direct ggml backends, got cuda"},
        {"scheduler", 4, true, true, "toy serve batch supports only gpu-class direct ggml backends, got cuda"},
    };
    for (const auto& c : cases) {
        Publication p;
        // Set after Publication is constructed, because its constructor resets the lane
        // description.
        HashFamily::lane = {c.gpu_class, c.use_scheduler, ggml_runtime::BackendProvider::Cuda, "Gpu", 1};
        ServeBatchConfig config;
        config.max_batch = c.max_batch;
        Attempt attempt;
        const auto reply = serve_batch_lane<HashFamily>(p.registry, config, hash_request(1, 4), ggml_runtime::new_job_cancel_token());
        EXPECT_EQ(tokens_of(reply), c.text) << c.name;
        // No start is pending, so the refusal came before any lane was asked for.
        EXPECT_EQ(p.starting(), 0u) << c.name;
    }
}

TEST(ServeBatchLaneEntry, ConcurrentCallersShareOneLaneAndGetTheirOwnTokens) {
    Publication p;
    ServeBatchConfig config;
    config.max_batch = 4;
    {
        Attempt warm;  // the first caller publishes the lane
        EXPECT_EQ(tokens_of(serve_batch_lane<HashFamily>(p.registry, config, hash_request(99, 3), ggml_runtime::new_job_cancel_token())),
                  lane_alone(hash_request(99, 3)));
        warm.finish(true);
    }
    std::vector<std::future<bool>> callers;
    for (uint64_t a = 1; a <= 8; ++a)
        callers.push_back(std::async(std::launch::async, [&, a] {
            Attempt attempt;
            // Budgets range from 2 to 6 tokens (a = 5 gives 2, a = 4 gives 6), so requests sharing
            // a batch finish at different steps and rows change hands while others are still
            // decoding.
            const auto request = hash_request(a, 2 + a % 5);
            // lane_alone works on its own row and leaves step_widths and builds alone, so eight
            // callers can run it beside the owner thread.
            const bool same = tokens_of(serve_batch_lane<HashFamily>(p.registry, config, request, ggml_runtime::new_job_cancel_token())) == lane_alone(request);
            attempt.finish(true);
            return same;
        }));
    for (auto& c : callers) EXPECT_TRUE(c.get());
    // All callers use group 0 and a batch limit of 4, hence a single key.
    EXPECT_TRUE(p.published("group=0:width=4"));
}

TEST(ServeBatchLaneEntry, AJobThatRecordedAFailureRetiresItsLane) {
    Publication p;
    ServeBatchConfig config;
    config.max_batch = 2;
    // Both calls build the same key, since group and width are equal, so the second one meets the
    // lane that the first published.
    auto call = [&](uint64_t audio) {
        return tokens_of(serve_batch_lane<HashFamily>(p.registry, config, hash_request(audio, 3), ggml_runtime::new_job_cancel_token()));
    };
    {
        Attempt attempt;
        EXPECT_EQ(call(1), lane_alone(hash_request(1, 3)));
        attempt.finish(true);
    }
    ASSERT_TRUE(p.published("group=0:width=2"));
    {
        Attempt attempt;
        ggml_runtime::StageFailureCapture capture;
        // The failure is recorded before the call and not by the decode, so the request itself
        // still succeeds.
        ggml_runtime::note_stage_failure("device lost", "gpu-backend/init");
        EXPECT_EQ(call(2), lane_alone(hash_request(2, 3)));  // the reply is unchanged
        attempt.finish(true);
    }
    // The reply was good, yet the lane has left the cache, so the next request for this key has to
    // start a new one.
    EXPECT_FALSE(p.published("group=0:width=2"));
}

}  // namespace
}  // namespace vestral::serve_batch
