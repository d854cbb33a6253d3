/*
 * Tests how serve-batch lanes are torn down, by a registry reset and by the worker itself. The
 * helpers fill the registry's three parts directly, namely lane cache, directory and pending
 * starts, each under its own mutex. A lane is a channel sender plus the thread reading from it,
 * and it stops when the last shared handle goes. The reset tests run under both locking modes,
 * which differ visibly only once the cache mutex is poisoned.
 */
#include "registry/serve_batch_lane_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "registry/serve_batch_lane_worker.h"

namespace vestral::registry {
namespace {

using Worker = ServeBatchLaneWorker<int>;
using Registry = ServeBatchLaneRegistry<std::string, Worker>;

// A lane whose owner thread serves until its channel disconnects, then runs `on_end`.
std::shared_ptr<Worker> start_lane(std::function<void()> on_end = {}, std::atomic<int>* served = nullptr) {
    // The worker gets the sender and the thread gets the receiver, so dropping the sender is what
    // ends the receive loop. What `served` and `on_end` refer to must outlive the thread.
    auto [sender, receiver] = make_channel<int>();
    std::thread owner([receiver = std::move(receiver), on_end = std::move(on_end), served]() mutable {
        while (auto message = receiver.receive()) {
            if (served) served->fetch_add(*message);
        }
        if (on_end) on_end();
    });
    return std::make_shared<Worker>(std::move(sender), std::move(owner));
}

// Stores two handles to the lane, one in the directory and one in the cache. The inner scope
// releases the directory lock before the cache lock is taken, so this helper imposes no lock order
// of its own.
void publish(Registry& registry, const std::string& key, std::shared_ptr<Worker> lane) {
    {
        auto lock = registry.directory()->mutex.lock();
        registry.directory()->lanes[key] = lane;
    }
    auto lock = registry.cache()->mutex.lock();
    registry.cache()->order.push_back(key);
    registry.cache()->lanes[key] = std::move(lane);
}

// Leaves a start that nobody completes; the returned handle lets the test watch what a reset does
// to it.
std::shared_ptr<LaneStartSlot<Worker>> pend(Registry& registry, const std::string& key) {
    auto slot = std::make_shared<LaneStartSlot<Worker>>();
    auto lock = registry.pending()->mutex.lock();
    registry.pending()->starts[key] = slot;
    return slot;
}

// The exception unwinds through the scope while the lock is held, which is what poisons the mutex.
// It is caught here so that the test can go on.
void poison(PoisonableMutex& mutex) {
    try {
        auto lock = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

class LaneRegistryReset : public ::testing::TestWithParam<LaneResetLocking> {};

TEST_P(LaneRegistryReset, WakesPendingStartsWithoutALaneAndEmptiesEveryPart) {
    Registry registry(GetParam());
    publish(registry, "a", start_lane());
    auto slot = pend(registry, "b");
    std::promise<std::shared_ptr<Worker>> outcome;
    // The waiter may reach wait() before or after the reset, so the slot has to keep its outcome
    // for a late caller as well. Without an outcome, the join below would hang.
    std::thread waiter([&] { outcome.set_value(slot->wait()); });

    registry.reset();
    registry.reset();
    waiter.join();

    EXPECT_EQ(outcome.get_future().get(), nullptr);
    EXPECT_TRUE(registry.cache()->lanes.empty());
    EXPECT_TRUE(registry.cache()->order.empty());
    EXPECT_TRUE(registry.directory()->lanes.empty());
    EXPECT_TRUE(registry.pending()->starts.empty());
    // The second reset found nothing to drop and still advanced the generation.
    EXPECT_EQ(registry.cache()->generation, 2u);
}

TEST_P(LaneRegistryReset, APoisonedLaneCacheIsLeftAsItIs) {
    Registry registry(GetParam());
    auto lane = start_lane();
    publish(registry, "a", lane);
    auto slot = pend(registry, "b");
    poison(registry.cache()->mutex);

    registry.reset();

    EXPECT_EQ(registry.cache()->lanes.size(), 1u);
    EXPECT_EQ(registry.cache()->generation, 0u);
    // Only the sequential reset clears the other two parts past a poisoned cache.
    const bool sequential = GetParam() == LaneResetLocking::Sequential;
    EXPECT_EQ(registry.directory()->lanes.empty(), sequential);
    EXPECT_EQ(registry.pending()->starts.empty(), sequential);
    // A nested reset has left the start pending, so wait() is called only in the sequential mode,
    // where the slot is already finished.
    if (sequential) {
        EXPECT_EQ(slot->wait(), nullptr);
    }
    else EXPECT_EQ(slot->finish(nullptr), nullptr);
}

TEST_P(LaneRegistryReset, ALaneInUseOutlivesTheResetAndStopsWithItsLastHandle) {
    Registry registry(GetParam());
    std::atomic<int> served = 0;
    std::atomic<bool> ended = false;
    auto lane = start_lane([&] { ended = true; }, &served);
    publish(registry, "a", lane);

    // Drops the registry's two handles, leaving the test's own as the last one.
    registry.reset();
    EXPECT_FALSE(ended);
    // An empty result means the message was accepted; a refused one comes back to the sender.
    EXPECT_EQ(lane->send(5), std::nullopt);

    lane.reset();  // joins the owner thread
    EXPECT_TRUE(ended);
    // The message is counted even if the sender went away first, as the loop drains the channel
    // before it ends.
    EXPECT_EQ(served, 5);
}

// A worker that touches the registry while it ends (here: locks the lane cache) must not
// deadlock a reset that drops its last handle.
TEST_P(LaneRegistryReset, AWorkerThatTouchesTheRegistryAsItEndsDoesNotDeadlock) {
    auto registry = std::make_shared<Registry>(GetParam());
    // Captures a plain pointer: a shared one would make the registry own a lane whose thread owns
    // the registry, and neither would be released.
    publish(*registry, "a", start_lane([registry = registry.get()] { auto lock = registry->cache()->mutex.lock(); }));

    std::promise<void> done;
    auto finished = done.get_future();
    std::thread resetter([&] {
        registry->reset();
        done.set_value();
    });
    // The bounded wait turns a deadlock into a reported failure instead of a test run that hangs.
    if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        resetter.detach();
        FAIL() << "reset deadlocked with the worker it shut down";
    }
    resetter.join();
}

INSTANTIATE_TEST_SUITE_P(Locking, LaneRegistryReset,
                         ::testing::Values(LaneResetLocking::Nested, LaneResetLocking::Sequential));

TEST(ServeBatchLaneWorker, ShutDownDisconnectsJoinsAndIsIdempotent) {
    std::atomic<bool> ended = false;
    auto lane = start_lane([&] { ended = true; });
    lane->shut_down();
    // Holds without further waiting because shut_down returns only after the owner thread has been
    // joined.
    EXPECT_TRUE(ended);
    EXPECT_EQ(lane->send(1), std::optional<int>(1));
    // The thread is already joined here, so a second call must not try to join it again.
    lane->shut_down();
}

TEST(ServeBatchLaneWorker, LastHandleDroppedOnItsOwnThreadLetsTheThreadGo) {
    std::shared_ptr<Worker> lane;
    std::promise<void> handed;
    std::promise<void> released;
    auto released_future = released.get_future();
    auto [sender, receiver] = make_channel<int>();
    std::thread owner([handed = handed.get_future(), released = std::move(released), &lane]() mutable {
        // The thread starts before the worker exists; this gate keeps it from touching `lane`
        // until the main thread has assigned it.
        handed.wait();
        // Moving empties the shared variable, so `mine` is the only handle left. A thread cannot
        // join itself, so the shutdown has to release it instead, and the promise set afterwards
        // shows that it returned.
        auto mine = std::move(lane);
        mine.reset();  // the last handle: the worker shuts down from its own thread
        released.set_value();
    });
    lane = std::make_shared<Worker>(std::move(sender), std::move(owner));
    handed.set_value();
    EXPECT_EQ(released_future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace vestral::registry
