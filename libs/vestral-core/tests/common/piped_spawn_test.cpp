#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "common/piped_spawn.h"

namespace vestral {
namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    return text;
}

std::expected<PipedChild, int> shell(const char* script, ChildGroup group, ParentLink link = ParentLink::Outlives) {
    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string body(script);
    char* argv[] = {sh, dash_c, body.data(), nullptr};
    char* envp[] = {nullptr};
    return spawn_piped(sh, argv, envp, group, link);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The process group field of a /proc/<pid>/stat line.
pid_t group_of_stat(const std::string& stat) {
    std::istringstream fields(stat.substr(stat.rfind(") ") + 2));
    char state = 0;
    pid_t parent = 0, group = 0;
    fields >> state >> parent >> group;
    return group;
}

TEST(PipedSpawn, TheChildReadsNothingWritesToBothPipesAndJoinsTheGroupAsked) {
    for (ChildGroup group : {ChildGroup::Own, ChildGroup::Caller}) {
        SCOPED_TRACE(group == ChildGroup::Own ? "own group" : "caller's group");
        auto child = shell("/bin/cat; echo to-err >&2; /bin/cat /proc/self/stat", group);
        ASSERT_TRUE(child.has_value()) << child.error();
        const std::string err = read_all(child->err.get());
        const std::string out = read_all(child->out.get());
        const int status = wait_for(child->pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(err, "to-err\n");
        EXPECT_EQ(group_of_stat(out), group == ChildGroup::Own ? child->pid : ::getpgrp());
    }
}

// A descriptor the parent opened without close-on-exec is not the child's.
TEST(PipedSpawn, TheChildHoldsOnlyItsStandardStreams) {
    int kept[2];
    ASSERT_EQ(::pipe(kept), 0);
    const std::string script = "for fd in " + std::to_string(kept[0]) + " " + std::to_string(kept[1]) +
                               "; do [ -e /proc/self/fd/$fd ] && echo open $fd; done; echo done";
    auto child = shell(script.c_str(), ChildGroup::Caller);
    ::close(kept[0]);
    ::close(kept[1]);
    ASSERT_TRUE(child.has_value()) << child.error();
    const std::string out = read_all(child->out.get());
    wait_for(child->pid);
    EXPECT_EQ(out, "done\n");
}

TEST(PipedSpawn, AProgramThatCannotStartIsTheExecError) {
    char missing[] = "/nonexistent/program";
    char* argv[] = {missing, nullptr};
    char* envp[] = {nullptr};
    auto child = spawn_piped(missing, argv, envp);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), ENOENT);
}

// A child linked to its parent is killed when the thread that started it ends.
TEST(PipedSpawn, ALinkedChildEndsWithTheThreadThatStartedIt) {
    pid_t pid = -1;
    std::thread([&] {
        auto child = shell("exec /bin/sleep 600", ChildGroup::Own, ParentLink::Ends);
        if (child) pid = child->pid;
    }).join();
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFSIGNALED(status)) {
        ::kill(pid, SIGKILL);  // leave nothing running behind the test
        wait_for(pid);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child outlived the thread that started it";
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace vestral
