/*
 * Starts child processes and tracks each by its pid until its end has been collected. The first
 * successful wait stores the decoded status, and later calls answer from that copy without
 * touching the pid again. Killing only sends the signal; the exit must still be collected by
 * waiting.
 */
#include "platform/process_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/env.h"
#include "common/piped_spawn.h"

namespace vestral::platform {

std::string ExitStatus::to_string() const {
    if (signal) return "signal: " + std::to_string(*signal);
    return "exit code: " + std::to_string(code);
}

// The process this record held before is neither killed nor waited for.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
    return *this;
}

namespace {

// A raw status of 768 decodes to exit code 3, and a raw 9 to signal 9. The waits ask for no stop
// reports, so what is not a signal death is an exit.
ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
    return ExitStatus{WEXITSTATUS(status), std::nullopt};
}

}  // namespace

std::expected<ChildProcess, IoError> ChildProcess::spawn(const ProcessSpec& spec) {
    std::string program = spec.executable.string();
    std::vector<char*> argv{program.data()};
    // exec-style arrays need mutable, null-terminated strings. These copies own the bytes the
    // pointers refer to, so they must not change or go away before spawn_child returns.
    std::vector<std::string> args = spec.arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = spec.environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto pid = spawn_child(program.c_str(), argv.data(), envp.data(),
                           {spec.stdout_fd, spec.stderr_fd, ChildGroup::Own, spec.end_with_parent ? ParentLink::Ends : ParentLink::Outlives});
    if (!pid) return std::unexpected(IoError::from_errno(pid.error()));
    return ChildProcess(*pid);
}

std::expected<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() {
    // A reaped pid may be reused by the system, so it must not be waited on twice.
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
    // The negative pid addresses the whole group; the process alone is the fallback when that
    // fails.
    if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::last());
    return {};
}

std::expected<ExitStatus, IoError> ChildProcess::wait() {
    if (reaped_) return *reaped_;
    int status = 0;
    for (;;) {
        if (waitpid(pid_, &status, 0) >= 0) break;
        // An interrupted wait has collected nothing, so it is simply repeated.
        if (errno != EINTR) return std::unexpected(IoError::last());
    }
    reaped_ = decode(status);
    return *reaped_;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env = environment_for_child();
    for (const auto& [name, value] : overrides) {
        // The "=" keeps an override of PATH from erasing PATHEXT. Earlier entries of the name go
        // first, so of two overrides with one name the later wins.
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

}  // namespace vestral::platform
