/*
 * Starts child processes with their standard output on a pipe, and reads, stops and reaps them.
 * The starting functions end in spawn_with_output and differ in the program, the environment, the
 * error log and the process group. A Child holds a pid and a descriptor that its owner must give
 * back: stop does both for a running kernel, run_program for a program that ends by itself.
 */
#include "kernel_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "text_patterns.h"

// POSIX leaves this declaration to the program that uses it.
extern "C" char** environ;

namespace vestral::kernel::testing {
namespace {

// `args` is taken by value because argv points into its strings, which must live until the spawn
// returns. The caller owns the returned pid and read end.
Child spawn_with_output(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::string& error_log = {},
                        bool own_group = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = extra_env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    // The extra variables come before the inherited ones: a lookup that stops at the first match,
    // as glibc's getenv does, finds the test's VESTRAL_HOME and not the one of the surrounding
    // shell.
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // children spawned by other threads must not hold it open
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output does not carry close-on-exec, so it survives the exec while
    // both original ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (!error_log.empty()) {
        // Appending lets children started one after another share a log without overwriting it.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 stands for the child's own pid, so a signal to -pid reaches the child and those
        // descendants that stay in its group.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    Child child;
    EXPECT_EQ(::posix_spawnp(&child.pid, argv[0], &actions, &attributes, argv.data(), envp.data()), 0) << args[0];
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The write end had to be closed here first: while the parent held it, reads would never come
    // to the end of the output.
    child.out = fds[0];
    return child;
}

Child start_kernel_program(const std::string& program, std::vector<std::string> args, const std::string& home,
                           const std::string& error_log, bool own_group = false) {
    args.insert(args.begin(), program);
    return spawn_with_output(std::move(args), {"VESTRAL_HOME=" + home}, error_log, own_group);
}

ServingKernel serve_program(const std::string& program, const std::vector<std::string>& model, const std::string& home,
                            const std::string& error_log) {
    std::vector<std::string> args{"serve", "--addr", "127.0.0.1:0", "--backend", "native"};
    args.insert(args.end(), model.begin(), model.end());
    ServingKernel k{start_kernel_program(program, args, home, error_log), 0};
    const std::string line = read_line(k.child.out);
    if (auto m = vestral::testing::find_first(line, R"(serving http://127\.0\.0\.1:(\d+) )")) {
        k.port = static_cast<std::uint16_t>(std::stoul(m->str(1)));
    }
    EXPECT_NE(k.port, 0) << line;
    return k;
}

}  // namespace

Child start_kernel(std::vector<std::string> args, const std::string& home, const std::string& error_log) {
    return start_kernel_program(VESTRAL_KERNEL_EXE, std::move(args), home, error_log);
}

Child start_program(std::vector<std::string> argv, const std::string& home, const std::string& error_log) {
    return spawn_with_output(std::move(argv), {"VESTRAL_HOME=" + home}, error_log);
}

std::string kernel_executable() { return VESTRAL_KERNEL_EXE; }

Child start_test_kernel(std::vector<std::string> args, const std::string& home, const std::string& error_log) {
    return start_kernel_program(VESTRAL_TEST_KERNEL_EXE, std::move(args), home, error_log);
}

std::string test_kernel_executable() { return VESTRAL_TEST_KERNEL_EXE; }

Child start_test_kernel_group(std::vector<std::string> args, const std::string& home, const std::string& error_log) {
    return start_kernel_program(VESTRAL_TEST_KERNEL_EXE, std::move(args), home, error_log, true);
}

ServingKernel serve_kernel(const std::vector<std::string>& model, const std::string& home, const std::string& error_log) {
    return serve_program(VESTRAL_KERNEL_EXE, model, home, error_log);
}

ServingKernel serve_test_kernel(const std::vector<std::string>& model, const std::string& home, const std::string& error_log) {
    return serve_program(VESTRAL_TEST_KERNEL_EXE, model, home, error_log);
}

void stop(Child& child) {
    // kill with 0 or -1 would signal the test's own group or every process it may reach, so a
    // child that never started or is already stopped goes no further.
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    wait_exit(child.pid);
    ::close(child.out);
    child.pid = -1;
}

// Reads byte by byte so that nothing after the line break is taken from later readers. At the end
// of the output it returns what has come, so an empty line and a closed pipe look alike.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::optional<std::string> read_line_within(int fd, std::chrono::milliseconds cap) {
    // One deadline for the whole line: bytes that trickle in do not extend it. Part of a line read
    // by then is dropped.
    const auto deadline = std::chrono::steady_clock::now() + cap;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        char c;
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1 || ::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 stands for a child ended by a signal, which has no exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Ran run_program(std::vector<std::string> argv) {
    Child child = spawn_with_output(std::move(argv), {});
    Ran ran;
    char buf[4096];
    // The output is drained before the wait: a child that fills the pipe blocks until someone
    // reads, and would never exit.
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) ran.out.append(buf, static_cast<std::size_t>(n));
    ::close(child.out);
    ran.exit_code = wait_exit(child.pid);
    return ran;
}

}  // namespace vestral::kernel::testing
