#include "platform/process_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.h"

namespace vestral::platform {

std::string ExitStatus::to_string() const {
    if (signal) return "signal: " + std::to_string(*signal);
    return "exit code: " + std::to_string(code);
}

namespace {

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
    return ExitStatus{WEXITSTATUS(status), std::nullopt};
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
    return *this;
}

std::expected<ChildProcess, IoError> ChildProcess::spawn(const ProcessSpec& spec) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto route = [&](int fd, int target) {
        if (fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        }
    };
    route(spec.stdout_fd, 1);
    route(spec.stderr_fd, 2);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::string program = spec.executable.string();
    std::vector<char*> argv{program.data()};
    std::vector<std::string> args = spec.arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = spec.environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
    return ChildProcess(pid);
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
    if (reaped_) return reaped_;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r < 0) return std::unexpected(IoError::last());
    if (r == 0) return std::optional<ExitStatus>{};
    reaped_ = decode(status);
    return reaped_;
}

std::expected<void, IoError> ChildProcess::kill() {
    if (reaped_) return {};
    if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::last());
    return {};
}

std::expected<ExitStatus, IoError> ChildProcess::wait() {
    if (reaped_) return *reaped_;
    int status = 0;
    for (;;) {
        if (waitpid(pid_, &status, 0) >= 0) break;
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
    reaped_ = decode(status);
    return *reaped_;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env = environment_for_child();
    for (const auto& [name, value] : overrides) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

}  // namespace vestral::platform
