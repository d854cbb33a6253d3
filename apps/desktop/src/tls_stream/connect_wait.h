#pragma once
// The end of a non-blocking TCP connect, waited for only until a deadline, so that a peer whose
// listen queue is full cannot hold the caller for the system's own connect time-out.
#include <sys/socket.h>

#include <expected>
#include <optional>

#include "common/unique_fd.h"
#include "tls_stream/socket_wait.h"

namespace vestral::tls_stream {

// For a connect that is in progress: 0 once connected, the errno of its failure (ECANCELED once
// `stop_fd` is readable, see wait_by), or nothing when `deadline` passes first.
std::optional<int> await_connect(int fd, Clock::time_point deadline, int stop_fd = -1);

// A socket connected to `address` before `deadline`, left non-blocking; the error is the errno of
// a failure (ECANCELED once `stop_fd` is readable), or nothing when the deadline passes first.
std::expected<UniqueFd, std::optional<int>> tcp_connect_by(const sockaddr* address, socklen_t length, Clock::time_point deadline,
                                                           int stop_fd = -1);

}  // namespace vestral::tls_stream
