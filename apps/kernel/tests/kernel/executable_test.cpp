// The kernel executable run by hand: its usage, and a launch on a port the system chooses.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "kernel_client.h"
#include "test_support.h"

extern "C" char** environ;

namespace vestral::kernel {
namespace {

using namespace vestral::kernel::testing;

struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output
};

Child start(std::vector<std::string> args, const std::string& home) {
    args.insert(args.begin(), VESTRAL_KERNEL_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home_var = "VESTRAL_HOME=" + home;
    std::vector<char*> envp{home_var.data()};
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.out = fds[0];
    return child;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KernelExecutable, HelpPrintsTheUsageAndSucceeds) {
    vestral::testing::TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        Child child = start({flag}, dir.path().string());
        EXPECT_TRUE(read_line(child.out).starts_with("usage: vestral serve --addr")) << flag;
        ::close(child.out);
        EXPECT_EQ(wait_exit(child.pid), 0) << flag;
    }
    Child wrong = start({"bogus"}, dir.path().string());
    ::close(wrong.out);
    EXPECT_EQ(wait_exit(wrong.pid), 2);
}

TEST(KernelExecutable, PortZeroBindsAFreePortAndNamesIt) {
    vestral::testing::TempDir dir;
    Child child = start({"serve", "--addr", "127.0.0.1:0", "--backend", "native", "--no-model"}, dir.path().string());
    const std::string line = read_line(child.out);
    std::smatch m;
    // The "serving" line is the first line on standard output.
    if (std::regex_search(line, m, std::regex(R"(^vestral \S+ serving http://127\.0\.0\.1:(\d+) )"))) {
        const auto port = static_cast<uint16_t>(std::stoul(m[1]));
        EXPECT_NE(port, 0);
        EXPECT_EQ(send_plain(port, {"GET", "/health"}).status, 200u);
    } else {
        ADD_FAILURE() << line;
    }
    ::kill(child.pid, SIGTERM);
    wait_exit(child.pid);
    ::close(child.out);
}

}  // namespace
}  // namespace vestral::kernel
