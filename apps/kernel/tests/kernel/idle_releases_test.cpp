// The release of a kept model once unused for the idle-unload delay, on a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "idle_releases.h"

namespace vestral::kernel {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Drives IdleReleases through begin, end and release_due and watches when and where a kept model
// is let go. The first test steps a hand-moved clock through a table and compares the running
// count of releases after each step. The second uses the default clock with a zero delay and holds
// a release open to see which thread runs it and whether the lock is free. Both call begin and end
// with the object's mutex held and release_due without it; end receives a callable that returns
// the function doing the release.
TEST(IdleReleases, TheLastUseToEndStartsTheDelayAndANewRunCallsItOff) {
    enum class Op { Begin, End, Refused, Loaded, Wait };
    struct Step {
        Op op;
        std::optional<seconds> time;  // End, Refused, Loaded: the delay (none: never); Wait: how long
        int released;                 // releases so far, once what is due has run
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // In the row where a use never ran, the delay starts at 0 s, the refused use ends at 30 s, and
    // the waits of 29 s and 1 s reach 60 s, where the release is due. Had the refusal restarted
    // the delay, it would be due at 90 s.
    const Case cases[] = {
        {"never: kept however long it sits", {{Op::Begin, {}, 0}, {Op::End, std::nullopt, 0}, {Op::Wait, 10h, 0}}},
        {"now: at once as the last use ends",
         {{Op::Begin, {}, 0}, {Op::Begin, {}, 0}, {Op::End, 0s, 0}, {Op::End, 0s, 1}, {Op::Begin, {}, 1}, {Op::End, 0s, 2}}},
        {"a delay runs only from the end of the last use",
         {{Op::Begin, {}, 0}, {Op::Begin, {}, 0}, {Op::End, 60s, 0}, {Op::Wait, 120s, 0}, {Op::End, 60s, 0}, {Op::Wait, 59s, 0},
          {Op::Wait, 1s, 1}}},
        {"a use within the delay calls it off; its end starts another",
         {{Op::Begin, {}, 0}, {Op::End, 60s, 0}, {Op::Wait, 30s, 0}, {Op::Begin, {}, 0}, {Op::Wait, 60s, 0}, {Op::End, 60s, 0},
          {Op::Wait, 59s, 0}, {Op::Wait, 1s, 1}}},
        {"each delay is the one given as its last use ends",
         {{Op::Begin, {}, 0}, {Op::End, 1h, 0}, {Op::Begin, {}, 0}, {Op::End, 120s, 0}, {Op::Wait, 120s, 1}}},
        {"a use after never kept it: now applies to its end", {{Op::Begin, {}, 0}, {Op::End, std::nullopt, 0}, {Op::Begin, {}, 0}, {Op::End, 0s, 1}}},
        {"a use that never ran leaves the delay where it was",
         {{Op::Begin, {}, 0}, {Op::End, 60s, 0}, {Op::Wait, 30s, 0}, {Op::Begin, {}, 0}, {Op::Refused, 60s, 0}, {Op::Wait, 29s, 0},
          {Op::Wait, 1s, 1}}},
        {"a delay that passed under a use that never ran is due as it ends",
         {{Op::Begin, {}, 0}, {Op::End, 60s, 0}, {Op::Begin, {}, 0}, {Op::Wait, 120s, 0}, {Op::Refused, 60s, 1}}},
        {"after a release, a use that never ran releases nothing", {{Op::Begin, {}, 0}, {Op::End, 0s, 1}, {Op::Begin, {}, 1}, {Op::Refused, 0s, 1}}},
        {"a run that ended under a use that never ran starts the delay as that one ends",
         {{Op::Begin, {}, 0}, {Op::Begin, {}, 0}, {Op::End, 60s, 0}, {Op::Wait, 120s, 0}, {Op::Refused, 60s, 0}, {Op::Wait, 59s, 0},
          {Op::Wait, 1s, 1}}},
        {"after a release, a use that loaded without running starts the delay",
         {{Op::Begin, {}, 0}, {Op::End, 60s, 0}, {Op::Wait, 60s, 1}, {Op::Begin, {}, 1}, {Op::Loaded, 60s, 1}, {Op::Wait, 59s, 1},
          {Op::Wait, 1s, 2}}},
        {"a use that loaded without running leaves a running delay where it was",
         {{Op::Begin, {}, 0}, {Op::End, 60s, 0}, {Op::Wait, 30s, 0}, {Op::Begin, {}, 0}, {Op::Loaded, 60s, 0}, {Op::Wait, 30s, 1}}},
    };
    // Loaded and Nothing part ways once the model has been released: Loaded starts a new delay
    // that ends in another release, while Nothing leaves nothing to release.
    const auto used = [](Op op) {
        return op == Op::End ? IdleReleases::Used::Ran : op == Op::Loaded ? IdleReleases::Used::Loaded : IdleReleases::Used::Nothing;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<std::chrono::steady_clock::time_point> now{};  // the reaper's thread reads it too
        // The clock reads now by reference at each call, so a Wait step moves time for the
        // reaper's thread as well.
        IdleReleases idle([&] { return now.load(); });
        std::atomic<int> released = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            {
                // The inner block drops the lock before release_due, because releases run with it
                // free.
                std::lock_guard lock(idle.mutex());
                if (step.op == Op::Begin) idle.begin("m");
                if (step.op != Op::Begin && step.op != Op::Wait) {
                    idle.end("m", step.time, [&] { return std::function<void()>([&] { ++released; }); }, used(step.op));
                }
            }
            // A separate load and store is enough, as this thread is the only writer. Each Wait
            // step must carry a time, since it is dereferenced here.
            if (step.op == Op::Wait) now = now.load() + *step.time;
            // The count below relies on everything due having run by the time this returns,
            // whichever thread ran it.
            idle.release_due();
            EXPECT_EQ(released, step.released);
        }
    }
}

// Letting go may be slow (freeing a model's memory): it runs on the reaper's thread, never on the
// thread whose use ended, and without the lock, so a use can begin meanwhile.
TEST(IdleReleases, ModelsAreLetGoOnTheReapersThreadWithTheLockFree) {
    IdleReleases idle;
    const auto test_thread = std::this_thread::get_id();
    std::promise<std::thread::id> started;
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    {
        std::lock_guard lock(idle.mutex());
        idle.begin("m");
        idle.end("m", 0s, [&] {
            return std::function<void()>([&] {
                started.set_value(std::this_thread::get_id());
                // If the release ran on the test's own thread, waiting would block forever, as
                // that thread sets finish only later. Skipping the wait lets the thread check
                // below fail instead of hanging.
                if (std::this_thread::get_id() != test_thread) finished.wait();
            });
        });
    }
    // Returns only once the release has begun, and the release then stays open until finish is
    // set, so the block below runs in the middle of it.
    EXPECT_NE(started.get_future().get(), test_thread);
    {
        // Trying the lock turns a mutex held during the release into a failed expectation; a plain
        // lock would deadlock with the waiting callback.
        std::unique_lock lock(idle.mutex(), std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
        if (lock) {
            idle.begin("m");
            // The count is 1 because the first use has already ended, even though its release is
            // still running.
            EXPECT_EQ(idle.uses("m"), 1u);
        }
    }
    finish.set_value();
    idle.release_due();
}

}  // namespace
}  // namespace vestral::kernel
