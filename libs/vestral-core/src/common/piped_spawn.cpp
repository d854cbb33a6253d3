#include "common/piped_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vestral {

namespace {

[[noreturn]] void child_failed(int report) {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// `fd` as the child's `target`, kept open across the exec.
bool place(int fd, int target) {
    return fd == target ? ::fcntl(target, F_SETFD, 0) == 0 : ::dup2(fd, target) == target;
}

// `fd` (or /dev/null for -1) as the child's `target`.
bool place_output(int fd, int target) {
    if (fd >= 0) return place(fd, target);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return null_out >= 0 && place(null_out, target);
}

// Between fork and exec, so async-signal-safe calls only; a failed step sends its errno on `report`.
[[noreturn]] void become_child(const char* exe, char* const argv[], char* const envp[], const ChildSetup& setup, pid_t parent,
                               const sigset_t& mask, int report) {
    if (setup.link == ParentLink::Ends) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report);
        // A parent that died before the request sends no signal.
        if (::getppid() != parent) ::_exit(127);
    }
    if (setup.group == ChildGroup::Own && ::setpgid(0, 0) != 0) child_failed(report);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0 || !place(null_in, 0) || !place_output(setup.out, 1) || !place_output(setup.err, 2)) child_failed(report);
    // The child gets its standard streams only: a parent's socket or file opened without
    // close-on-exec (the server's listener, a peer's connection) would stay open in it.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_failed(report);
    // A signal let in below must not run a handler of the parent's in here, and the child starts
    // with SIGPIPE's default even where this process ignores it.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN && action.sa_handler != SIG_DFL) {
            ::signal(sig, SIG_DFL);
        }
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::execve(exe, argv, envp);
    child_failed(report);
}

}  // namespace

// fork and exec rather than posix_spawn: only a step of the child's own can link it to its parent.
std::expected<pid_t, int> spawn_child(const char* exe, char* const argv[], char* const envp[], const ChildSetup& setup) {
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd report_read(report_pipe[0]), report_write(report_pipe[1]);

    // Blocked until the child has put its handlers back to the defaults.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_child(exe, argv, envp, setup, parent, mask, report_write.get());
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) return std::unexpected(fork_error);
    report_write.reset();

    // The exec closes the report pipe unread; a failed step wrote its errno there first.
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(child_error);
    }
    return pid;
}

std::expected<PipedChild, int> spawn_piped(const char* exe, char* const argv[], char* const envp[], ChildGroup group,
                                           ParentLink link) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
    auto pid = spawn_child(exe, argv, envp, {out_write.get(), err_write.get(), group, link});
    if (!pid) return std::unexpected(pid.error());
    PipedChild child;
    child.pid = *pid;
    child.out = std::move(out_read);
    child.err = std::move(err_read);
    return child;
}

}  // namespace vestral
