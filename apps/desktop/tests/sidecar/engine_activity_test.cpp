// The engine-activity gate: a switch waits for running work, and work waits for a switch.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine_activity/engine_activity.h"

namespace vestral::engine_activity {
namespace {

TEST(EngineActivity, ExclusiveLeaseOnlyWhileIdle) {
    EngineActivityRegistry gate;
    auto first = try_begin_exclusive_engine_activity(gate);
    ASSERT_TRUE(first);
    EXPECT_FALSE(try_begin_exclusive_engine_activity(gate));
    first.reset();
    {
        EngineActivityLease work = begin_engine_activity(gate);
        EXPECT_FALSE(try_begin_exclusive_engine_activity(gate));
    }
    EXPECT_TRUE(try_begin_exclusive_engine_activity(gate));
}

// The switch waits while either of two leases is held and takes the gate once the last ends.
TEST(EngineActivity, SwitchWaitsForTheLastSharedLease) {
    EngineActivityRegistry gate;
    std::optional<EngineActivityLease> a(begin_engine_activity(gate));
    std::optional<EngineActivityLease> b(begin_engine_activity(gate));
    std::atomic<bool> taken{false};
    auto waiting = std::async(std::launch::async, [&] {
        ExclusiveEngineActivityLease lease = wait_exclusive_engine_activity(gate);
        taken = true;
    });
    a.reset();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(taken);
    b.reset();
    waiting.get();
    EXPECT_TRUE(taken);
    EXPECT_EQ(gate.core->active, 0u);
    EXPECT_FALSE(gate.core->exclusive);
}

TEST(EngineActivity, WorkWaitsForTheSwitchAndAllResume) {
    EngineActivityRegistry gate;
    std::optional<ExclusiveEngineActivityLease> held(wait_exclusive_engine_activity(gate));
    std::vector<std::future<void>> takers;
    for (int i = 0; i < 3; ++i) {
        takers.push_back(std::async(std::launch::async, [&] { EngineActivityLease lease = begin_engine_activity(gate); }));
    }
    EXPECT_EQ(takers[0].wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    held.reset();
    for (auto& t : takers) t.get();
    EXPECT_EQ(gate.core->active, 0u);
}

// A release racing the start of the wait is never missed: every round completes.
TEST(EngineActivity, NoLostWakeUp) {
    EngineActivityRegistry gate;
    for (int round = 0; round < 300; ++round) {
        std::optional<EngineActivityLease> work(begin_engine_activity(gate));
        std::thread release([&] { work.reset(); });
        ExclusiveEngineActivityLease lease = wait_exclusive_engine_activity(gate);
        release.join();
    }
    EXPECT_FALSE(gate.core->exclusive);
}

}  // namespace
}  // namespace vestral::engine_activity
