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
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

}  // namespace vestral::tls_stream
