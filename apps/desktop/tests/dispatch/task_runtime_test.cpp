// The exit of the task run time: a save queued in the event loop's last turn (settings, a
// history edit) still reaches its file, and nothing spawned after the exit starts; a task that
// cannot be given a thread is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include "common/atomic_write.h"
#include "dispatch/task_runtime.h"
#include "test_support.h"

namespace vestral::dispatch {
namespace {

namespace fs = std::filesystem;

TEST(TaskRuntimeExit, SavesQueuedJustBeforeTheExitStillLand) {
    vestral::testing::TempDir dir;
    constexpr int kSaves = 64;
    TaskRuntime tasks;
    // Spawned back to back and shut down at once: most are still queued when the exit begins.
    for (int i = 0; i < kSaves; ++i) {
        ASSERT_TRUE(tasks.spawn([path = dir.path() / std::to_string(i)] { (void)write_file_atomically(path, "saved"); }));
    }
    tasks.shutdown();
    for (int i = 0; i < kSaves; ++i) {
        EXPECT_EQ(vestral::testing::read_bytes(dir.path() / std::to_string(i)), "saved") << "save " << i;
    }

    EXPECT_FALSE(tasks.spawn([path = dir.path() / "late"] { (void)write_file_atomically(path, "saved"); }));
    tasks.shutdown();
    EXPECT_FALSE(fs::exists(dir.path() / "late"));
}

// A task that no thread could be started for is refused and dropped: it neither waits in the
// queue for a busy worker nor runs later behind the caller's back.
TEST(TaskRuntimeSpawn, ATaskWhoseThreadCannotStartIsRefusedAndNeverRuns) {
    TaskRuntime tasks;
    std::promise<void> release;
    std::promise<void> busy;
    ASSERT_TRUE(tasks.spawn([&busy, held = release.get_future().share()] {
        busy.set_value();
        held.wait();
    }));
    busy.get_future().wait();
    tasks.set_thread_starter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    std::atomic<bool> ran{false};
    EXPECT_FALSE(tasks.spawn([&ran] { ran = true; }));
    release.set_value();
    tasks.shutdown();
    EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace vestral::dispatch
