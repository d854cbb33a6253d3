// The exit watch: a ready kernel or a serving server-mode kernel that dies (killed, crashed) is
// reaped and recorded within one period, not when the front end next asks, and the tray hears of
// the ready kernel's exit at once.
#include <sys/wait.h>

#include <mutex>

#include "desktop_log/thread_entry.h"
#include "sidecar/daemon_supervisor.h"
#include "sidecar/server_mode.h"

namespace vestral::sidecar {
namespace {

// True when the ready child exited and was recorded. The exit is seen without reaping, so the
// inspection that records it (and reaps) is the same one a status read would run.
bool notice_exit(DaemonSupervisor& s) {
    uint32_t pid = s.ready_pid.load();
    if (pid == 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        return false;
    }
    {
        std::lock_guard managed(s.managed_mutex);
        if (!s.managed || s.managed->child.pid() != pid) return false;
        (void)poll_daemon_exit(s);
    }
    s.ready_pid.compare_exchange_strong(pid, 0);
    return true;
}

}  // namespace

void start_daemon_exit_watch(DaemonSupervisor& s, std::chrono::milliseconds period) {
    s.exit_watch = std::jthread([&s, period](std::stop_token stop) {
        desktop::run_thread_body("vestral-exitwatch", [&] {
            while (desktop::wait_unless_stopped(stop, period)) {
                if (notice_exit(s) && s.on_transition) s.on_transition(false);
                notice_remote_server_exit(s);
            }
        });
    });
}

}  // namespace vestral::sidecar
