#include "common/child_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace vestral {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::chrono::milliseconds kReapGrace{5'000};
constexpr std::size_t kChunk = 16'384;

// Reads what the pipes have ready, each kept to its cap; a pipe at its end or failing is dropped.
void read_ready(pollfd (&fds)[2], WatchedOutput* const (&sinks)[2], const std::size_t (&caps)[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[kChunk];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) sinks[i]->read_errno = errno;
        if (n <= 0) {
            fds[i].fd = -1;
            continue;
        }
        WatchedOutput& sink = *sinks[i];
        const std::size_t room = caps[i] - std::min(caps[i], sink.bytes.size());
        sink.bytes.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        if (static_cast<std::size_t>(n) > room) sink.over_cap = true;
    }
}

}  // namespace

WatchedChild watch_child(PipedChild child, ChildGroup group, const WatchLimits& limits) {
    const pid_t pid = child.pid;
    // The group's id stays the child's while it is an unreaped zombie, so its kill reaches no other.
    const pid_t kill_target = group == ChildGroup::Own ? -pid : pid;
    WatchedChild run;
    pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
    WatchedOutput* const sinks[2] = {&run.out, &run.err};
    const std::size_t caps[2] = {limits.out_cap, limits.err_cap};
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    bool exited = false;
    for (;;) {
        if (!exited) {
            siginfo_t info{};
            const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 && errno != EINTR) run.wait_errno = errno;
            exited = (r == 0 && info.si_pid == pid) || run.wait_errno;
            if (exited && group == ChildGroup::Own && !run.wait_errno) ::kill(kill_target, SIGKILL);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (!exited) {
                run.timed_out = true;
                ::kill(kill_target, SIGKILL);
            }
            break;
        }
        const int ready = ::poll(fds, 2, exited ? 0 : static_cast<int>(std::min<long long>(left.count(), kPollInterval.count())));
        if (ready > 0) {
            read_ready(fds, sinks, caps);
        } else if (exited && (ready == 0 || errno != EINTR)) {
            break;
        } else if (ready < 0 && errno != EINTR) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    if (run.wait_errno) return run;
    if (!run.timed_out) {
        while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
        return run;
    }
    // A child stuck inside the kernel (a hung driver's call) dies only once it leaves it: the
    // killed child is waited for a while, not for ever.
    const auto give_up = std::chrono::steady_clock::now() + kReapGrace;
    for (;;) {
        const pid_t r = ::waitpid(pid, &run.status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    return run;
}

}  // namespace vestral
