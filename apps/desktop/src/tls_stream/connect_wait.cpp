#include "tls_stream/connect_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vestral::tls_stream {

std::optional<int> await_connect(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) return std::nullopt;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

std::expected<UniqueFd, std::optional<int>> tcp_connect_by(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
    UniqueFd fd(socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(errno);
    if (connect(fd.get(), address, length) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        const std::optional<int> err = await_connect(fd.get(), deadline);
        if (!err || *err != 0) return std::unexpected(err);
    }
    return fd;
}

}  // namespace vestral::tls_stream
