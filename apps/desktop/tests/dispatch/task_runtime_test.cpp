// The exit of the task run time: a save queued in the event loop's last turn (settings, a
// history edit) still reaches its file, and nothing spawned after the exit starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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
        tasks.spawn([path = dir.path() / std::to_string(i)] { (void)write_file_atomically(path, "saved"); });
    }
    tasks.shutdown();
    for (int i = 0; i < kSaves; ++i) {
        EXPECT_EQ(vestral::testing::read_bytes(dir.path() / std::to_string(i)), "saved") << "save " << i;
    }

    tasks.spawn([path = dir.path() / "late"] { (void)write_file_atomically(path, "saved"); });
    tasks.shutdown();
    EXPECT_FALSE(fs::exists(dir.path() / "late"));
}

}  // namespace
}  // namespace vestral::dispatch
