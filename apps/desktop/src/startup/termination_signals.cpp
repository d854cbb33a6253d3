#include "startup/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "desktop_log/desktop_log.h"
#include "desktop_log/thread_entry.h"

namespace vestral::desktop {
namespace {

int signal_pipe[2] = {-1, -1};
// Not a signal number: tells the watcher to end.
constexpr unsigned char kStopByte = 0;

// Only what is safe in a handler: one write that never blocks (once the watcher has ended,
// nothing empties the pipe), errno kept.
void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignalWatch::TerminationSignalWatch(platform::WindowShell& shell) {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0 || ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK) != 0) {
        desktop_log::append_desktop_log_line("startup: termination signals keep their default action: no pipe", true);
        return;
    }
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT}) ::sigaction(number, &action, nullptr);
    thread_ = std::thread([&shell] {
        run_thread_body("vestral-signals", [&shell] {
            unsigned char byte = 0;
            for (;;) {
                const ssize_t n = ::read(signal_pipe[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || byte == kStopByte) return;
                desktop_log::append_desktop_log_line(
                    byte == SIGTERM ? "startup: SIGTERM received; quitting" : "startup: SIGINT received; quitting", true);
                shell.run_on_main([&shell] { shell.request_exit(0); });
            }
        });
    });
}

TerminationSignalWatch::~TerminationSignalWatch() {
    if (!thread_.joinable()) return;
    // The watcher empties the pipe, so the stop byte fits once it has read on.
    while (::write(signal_pipe[1], &kStopByte, 1) != 1) std::this_thread::yield();
    thread_.join();
}

}  // namespace vestral::desktop
