// The worker pool under many tiny runs of changing width, with the workers spinning or asleep between
// them, with or without a wake-up before a run: every called worker joins (no lost wake-up), no worker past
// the width runs, nothing deadlocks.
// Waits are bounded, so a lost wake-up fails the test instead of hanging it.
#include "cpu/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using ggml_cpu::ThreadPool;

namespace {

struct RunState {
    int width = 0;
    std::atomic<int> joined{0};
    std::atomic<int> outside{0}; // workers past the width that ran the task
    bool all_joined = false;
};

void count_and_wait(void * arg, int ith) {
    auto * st = (RunState *)arg;
    if (ith >= st->width) {
        st->outside.fetch_add(1);
        return;
    }
    st->joined.fetch_add(1);
    if (ith != 0) {
        return;
    }
    // Thread 0 returns once every called worker is in: workers that joined late would skip the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (st->joined.load() < st->width && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    st->all_joined = st->joined.load() == st->width;
}

// Past the workers' spin, so they are asleep when the next run calls them.
void let_workers_sleep() {
    std::this_thread::sleep_for(ThreadPool::IDLE_SPIN * 3);
}

TEST(ThreadPool, EveryCalledWorkerJoinsRunsOfAnyWidthWhetherItSpunOrSlept) {
    for (int size : {2, 3, 8}) {
        SCOPED_TRACE(size);
        ThreadPool pool(size);
        RunState states[ThreadPool::SLOTS];
        // Widths that grow, shrink and repeat, so workers are left out of runs and called back, with gaps
        // that leave them spinning or asleep.
        for (int run = 0; run < 400; ++run) {
            const int width = 1 + (run * 5 + run / 7) % size;
            RunState & st = states[pool.free_slot()];
            st.width = width;
            st.joined.store(0);
            st.outside.store(0);
            st.all_joined = false;
            if (run % 3 == 0) {
                let_workers_sleep();
            }
            pool.run(count_and_wait, &st, width);
            ASSERT_TRUE(st.all_joined) << "run " << run << " of width " << width << ": "
                                       << st.joined.load() << " joined";
            ASSERT_EQ(st.outside.load(), 0) << "run " << run << " of width " << width;
        }
    }
}

// A wake-up is a run of its own: the run after it, whatever its width, still gets every worker it calls,
// whether the wake-up found the workers asleep, spinning or left out, and the wake-up runs nothing of it.
TEST(ThreadPool, RunAfterAWakeUpGetsEveryCalledWorker) {
    struct Case {
        int size, wake_width, run_width;
        bool asleep;
    };
    for (const Case c : {Case{8, 8, 8, true}, Case{8, 8, 8, false}, Case{8, 3, 8, true}, Case{8, 8, 2, true},
                         Case{3, 3, 3, true}, Case{2, 2, 2, false}}) {
        SCOPED_TRACE(::testing::Message() << c.size << " threads, wake-up of " << c.wake_width << ", run of "
                                          << c.run_width << (c.asleep ? ", asleep" : ", spinning"));
        ThreadPool pool(c.size);
        RunState states[ThreadPool::SLOTS];
        for (int round = 0; round < 20; ++round) {
            if (c.asleep) {
                let_workers_sleep();
            }
            pool.wake_up(c.wake_width);
            RunState & st = states[pool.free_slot()];
            st.width = c.run_width;
            st.joined.store(0);
            st.outside.store(0);
            st.all_joined = false;
            pool.run(count_and_wait, &st, c.run_width);
            ASSERT_TRUE(st.all_joined) << "round " << round << ": " << st.joined.load() << " joined";
            ASSERT_EQ(st.outside.load(), 0) << "round " << round;
        }
    }
}

TEST(ThreadPool, ClosesWithWorkersAsleepOrNeverCalled) {
    for (int calls : {0, 1, 2}) {
        SCOPED_TRACE(calls);
        ThreadPool pool(8);
        RunState states[ThreadPool::SLOTS];
        for (int i = 0; i < calls; ++i) {
            RunState & st = states[pool.free_slot()];
            st.width = i == 0 ? 2 : 8; // the first run leaves six workers uncalled
            pool.run(count_and_wait, &st, st.width);
            ASSERT_TRUE(st.all_joined);
        }
        let_workers_sleep();
    } // the destructor joins every worker
}

} // namespace
