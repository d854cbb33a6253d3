// A kernel started with --parent-pid ends once that application is gone, so no kernel outlives a
// crashed application: when it is the kernel's parent, even before anyone has reaped it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "kernel_process.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

// Orphaned grandchildren come to this process, so a test can reap the kernel its parent left.
struct Subreaper {
    Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

pid_t serving_pid(const std::string& line) {
    auto m = vestral::testing::find_first(line, R"(serving http://127\.0\.0\.1:\d+ \(pid (\d+),)");
    EXPECT_TRUE(m.has_value()) << line;
    return m ? static_cast<pid_t>(std::stol(m->str(1))) : -1;
}

// Whether `pid` (a child of this process, or one coming to it) ended on its own within a minute;
// one that did not is killed.
bool ends_by_itself(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != ECHILD) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

const std::vector<std::string> kServe{"serve", "--addr", "127.0.0.1:0", "--backend", "native", "--no-model"};

TEST(ParentWatch, AKernelEndsWithTheApplicationThatStartedIt) {
    vestral::testing::TempDir dir;
    Subreaper subreaper;
    // The application is a shell that starts the kernel as its own child, as the desktop does.
    std::vector<std::string> argv{"/bin/sh", "-c", "\"$0\" \"$@\" --parent-pid $$ & wait", kernel_executable()};
    argv.insert(argv.end(), kServe.begin(), kServe.end());
    Child app = start_program(argv, dir.path().string());
    const pid_t kernel = serving_pid(read_line(app.out));
    // Killed and left unreaped: the pid still names a process, so only the death signal tells.
    ::kill(app.pid, SIGKILL);
    if (kernel > 0) {
        EXPECT_TRUE(ends_by_itself(kernel));
    }
    ::waitpid(app.pid, nullptr, 0);
    ::close(app.out);
}

TEST(ParentWatch, AKernelEndsWithAnApplicationThatIsNotItsParent) {
    vestral::testing::TempDir dir;
    Child app = start_program({"sleep", "600"}, dir.path().string());
    std::vector<std::string> args = kServe;
    args.insert(args.end(), {"--parent-pid", std::to_string(app.pid)});
    Child kernel = start_kernel(args, dir.path().string());
    EXPECT_GT(serving_pid(read_line(kernel.out)), 0);
    ::kill(app.pid, SIGKILL);
    ::waitpid(app.pid, nullptr, 0);
    EXPECT_TRUE(ends_by_itself(kernel.pid));
    ::close(app.out);
    ::close(kernel.out);
}

}  // namespace
}  // namespace vestral::kernel
