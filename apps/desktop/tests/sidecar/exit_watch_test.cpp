#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "sidecar/boot_prewarm.h"
#include "sidecar/daemon_commands.h"
#include "sidecar_fixture.h"

namespace vestral::sidecar {
namespace {

using testing::SidecarFixture;

// Waits (boundedly) until `done` holds.
template <class Done>
bool eventually(Done done) {
    for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// The supervisor reports its transitions (for the tray) and, with the exit watch on, reaps a killed
// kernel at once: no zombie, the exit recorded, the tray told, no status read needed.
TEST(ExitWatch, AKilledKernelIsReapedRecordedAndReportedWithoutBeingAsked) {
    SidecarFixture f;
    std::mutex mutex;
    std::vector<bool> transitions;
    f.supervisor.on_transition = [&](bool starting) {
        std::lock_guard lock(mutex);
        transitions.push_back(starting);
    };
    start_daemon_exit_watch(f.supervisor, std::chrono::milliseconds(20));
    auto started = daemon_start(f.host, f.supervisor);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->pid);
    const auto pid = static_cast<pid_t>(*started->pid);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(transitions, (std::vector<bool>{true, false}));  // spawned, ready
    }

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return transitions.size() == 3;
    }));
    // Reaped: the process is gone, not a zombie waiting for someone to ask.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(f.supervisor.consecutive_crashes.load(), 1u);
    EXPECT_NE(f.desktop_log().find("daemon_crashed exit_status="), std::string::npos);
    auto last = read_last_error(f.supervisor);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->starts_with("Vestral sidecar exited with status ")) << *last;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(transitions.back(), false);
    }
    // Nothing restarts it on its own; the next start does.
    EXPECT_FALSE(daemon_status(f.supervisor)->running);
    EXPECT_EQ(f.launches().size(), 1u);

    // A stop is a transition too, and never counts as a crash.
    ASSERT_TRUE(daemon_start(f.host, f.supervisor));
    ASSERT_TRUE(daemon_stop(f.host, f.supervisor));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.supervisor.consecutive_crashes.load(), 0u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(transitions, (std::vector<bool>{true, false, false, true, false, false}));
}

// Supervision started at setup drives the tray: the boot start alone refreshes it twice (starting,
// then ready), with no page asking for a tray sync.
TEST(ExitWatch, SupervisionRefreshesTheTrayOnItsOwnTransitions) {
    SidecarFixture f;
    std::mutex mutex;
    std::vector<bool> refreshes;
    f.host.refresh_tray_menu = [&](bool switching) {
        std::lock_guard lock(mutex);
        refreshes.push_back(switching);
    };
    start_daemon_supervision(f.host, f.supervisor, true, [](std::function<void()> task) { task(); return true; });
    std::lock_guard lock(mutex);
    EXPECT_EQ(refreshes, (std::vector<bool>{true, false}));
    EXPECT_TRUE(daemon_status(f.supervisor)->running);
}

}  // namespace
}  // namespace vestral::sidecar
