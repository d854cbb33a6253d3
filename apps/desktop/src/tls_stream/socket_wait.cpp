/*
 * Waits with poll for one descriptor, a stop descriptor or a deadline, recomputing the time left
 * after each interruption by a signal.
 */
#include "tls_stream/socket_wait.h"

#include <poll.h>

#include <cerrno>

namespace vestral::tls_stream {

Wait wait_by(int fd, short events, Clock::time_point deadline, int stop_fd) {
    for (;;) {
        // Rounds up: with 0.3 ms left, poll gets 1 ms, while rounding down would report a time-out
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Wait::TimedOut;
        // A negative descriptor is left out by poll.
        pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(p, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Wait::Failed;
        if (ready == 0) return Wait::TimedOut;
        // Stop wins when both are ready. An error or hang-up on fd counts as Ready, and the
        // caller's next call on it finds the cause.
        return p[1].revents != 0 ? Wait::Stopped : Wait::Ready;
    }
}

}  // namespace vestral::tls_stream
