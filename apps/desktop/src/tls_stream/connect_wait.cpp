/*
 * Finishes non-blocking TCP connects under a deadline. tcp_connect_by starts the connect and, when
 * it cannot complete at once, await_connect waits for the socket and fetches the result.
 */
#include "tls_stream/connect_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vestral::tls_stream {

std::optional<int> await_connect(int fd, Clock::time_point deadline, int stop_fd) {
    switch (wait_by(fd, POLLOUT, deadline, stop_fd)) {
        case Wait::TimedOut: return std::nullopt;
        case Wait::Stopped: return ECANCELED;
        case Wait::Failed: return errno;
        case Wait::Ready: break;
    }
    // A socket becomes writable when its connect ends, whether it succeeded or failed; only
    // SO_ERROR tells which, with 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

std::expected<UniqueFd, std::optional<int>> tcp_connect_by(const sockaddr* address, socklen_t length, Clock::time_point deadline,
                                                           int stop_fd) {
    UniqueFd fd(socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(errno);
    if (connect(fd.get(), address, length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        const std::optional<int> err = await_connect(fd.get(), deadline, stop_fd);
        // An empty err is the deadline and passes on as an empty error; 0 falls through to the
        // connected socket.
        if (!err || *err != 0) return std::unexpected(err);
    }
    return fd;
}

}  // namespace vestral::tls_stream
