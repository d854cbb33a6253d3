#pragma once
// The addresses of a server's host, looked up within a deadline: the system resolver may wait
// far longer on a name server that does not answer, so the look-up runs on a thread of its own
// and a caller past its deadline, or stopped, goes on without it.
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "tls_stream/socket_wait.h"

namespace vestral::remote_compute {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

using LookupResult = std::expected<std::vector<SocketAddress>, std::string>;
// The addresses for a TCP connection, in the resolver's order, or its failure text; it may block.
using HostLookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;
LookupResult system_host_lookup(const std::string& host, std::uint16_t port);

// `lookup`'s answer, or how the wait for it ended without one: past `deadline`, or stopped once
// `stop_fd` (-1: none) became readable.
std::expected<LookupResult, tls_stream::Wait> lookup_by(const HostLookup& lookup, const std::string& host, std::uint16_t port,
                                                        tls_stream::Clock::time_point deadline, int stop_fd = -1);

}  // namespace vestral::remote_compute
