// The termination signal watch: each SIGTERM or SIGINT asks the shell to exit with status 0 while
// the watch lives; once it is destroyed its thread has ended, and a late signal is ignored
// instead of reaching a shell that may be gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "../desktop_log/live_threads.h"
#include "../dispatch/fake_window_shell.h"
#include "startup/termination_signals.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::thread_running;

// Exit requests arrive on the watch's thread.
class ExitCountingShell : public testing::FakeWindowShell {
public:
    void request_exit(int status) override {
        if (status == 0) ++exits;
    }
    std::atomic<int> exits{0};
};

bool wait_for_exits(const ExitCountingShell& shell, int count) {
    for (int i = 0; i < 2000 && shell.exits < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return shell.exits == count;
}

// Once per process: this is the only test in the binary that installs the handlers.
TEST(TerminationSignals, QuitWhileWatchedAndAreIgnoredOnceTheWatchHasEnded) {
    TempDir home;
    ScopedEnv env("VESTRAL_HOME", home.path().string());
    ExitCountingShell shell;
    {
        TerminationSignalWatch watch(shell);
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_TRUE(wait_for_exits(shell, 1));
        ASSERT_EQ(::raise(SIGINT), 0);
        ASSERT_TRUE(wait_for_exits(shell, 2));
        EXPECT_TRUE(thread_running("vestral-signals"));
    }
    EXPECT_FALSE(thread_running("vestral-signals"));
    const std::string log = read_bytes(home / "desktop.log");
    const std::size_t term = log.find("Z startup: SIGTERM received; quitting\n");
    EXPECT_NE(term, std::string::npos) << log;
    EXPECT_NE(log.find("Z startup: SIGINT received; quitting\n", term), std::string::npos) << log;
    for (int number : {SIGTERM, SIGINT}) ASSERT_EQ(::raise(number), 0);
    EXPECT_EQ(shell.exits, 2);
    EXPECT_EQ(read_bytes(home / "desktop.log"), log);
}

}  // namespace
}  // namespace vestral::desktop
