#include "platform/process_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/env.h"
#include "common/unique_fd.h"

namespace vestral::platform {

std::string ExitStatus::to_string() const {
    if (signal) return "signal: " + std::to_string(*signal);
    return "exit code: " + std::to_string(code);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.pid_ = -1;
    return *this;
}

namespace {

ExitStatus decode(int status) {
    if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
    return ExitStatus{WEXITSTATUS(status), std::nullopt};
}

[[noreturn]] void report_failure(int report) {
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
}

// What the child does between fork and exec, with async-signal-safe calls only; its errno goes
// back through `report` when a step fails.
[[noreturn]] void become_child(const ProcessSpec& spec, const char* program, char* const* argv, char* const* envp,
                               pid_t parent, const sigset_t& mask, int report) {
    if (spec.end_with_parent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_failure(report);
        // The parent may have died before the request: no signal will come then.
        if (::getppid() != parent) ::_exit(127);
    }
    if (::setpgid(0, 0) != 0) report_failure(report);
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in < 0 || ::dup2(null_in, 0) < 0) report_failure(report);
    for (auto [fd, target] : {std::pair{spec.stdout_fd, 1}, std::pair{spec.stderr_fd, 2}}) {
        const int source = fd >= 0 ? fd : ::open("/dev/null", O_WRONLY);
        if (source < 0) report_failure(report);
        if (source == target ? ::fcntl(target, F_SETFD, 0) < 0 : ::dup2(source, target) < 0) report_failure(report);
    }
    // Handlers of the application mean nothing here; the child starts with SIGPIPE's default.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            ::signal(sig, SIG_DFL);
        }
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::execve(program, argv, envp);
    report_failure(report);
}

}  // namespace

std::expected<ChildProcess, IoError> ChildProcess::spawn(const ProcessSpec& spec) {
    std::string program = spec.executable.string();
    std::vector<char*> argv{program.data()};
    std::vector<std::string> args = spec.arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = spec.environment;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
    const UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    // No signal handler runs in the child before its handlers are reset.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_child(spec, program.c_str(), argv.data(), envp.data(), parent, mask, report_write.get());
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) return std::unexpected(IoError::from_errno(fork_error));
    report_write.reset();
    // The exec closes the report pipe; a failed step writes its errno first.
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(IoError::from_errno(child_error));
    }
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
