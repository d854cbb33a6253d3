/*
 * Ties this process to the life of another: by the death signal if that one is its direct parent,
 * and by a detached polling thread in either case.
 */
#include "parent_watch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace vestral::kernel {

void watch_parent_process(uint32_t parent_pid, std::function<void()> on_gone) {
    if (static_cast<pid_t>(parent_pid) == getppid()) prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::thread([parent_pid, on_gone = std::move(on_gone)] {
        pthread_setname_np(pthread_self(), "vestral-parent");
        for (;;) {
            // Signal 0 only probes. A failure other than ESRCH, such as EPERM, means the process
            // still exists.
            if (kill(static_cast<pid_t>(parent_pid), 0) != 0 && errno == ESRCH) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        on_gone();
    }).detach();
}

}  // namespace vestral::kernel
