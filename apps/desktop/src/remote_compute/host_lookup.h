#pragma once
// The addresses of a server's host, looked up within a deadline: the system resolver may wait
// far longer on a name server that does not answer, so the look-up runs on a thread of its own
// and a caller past its deadline goes on without it.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vestral::remote_compute {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

using LookupResult = std::expected<std::vector<SocketAddress>, std::string>;
// The addresses for a TCP connection, in the resolver's order, or its failure text; it may block.
using HostLookup = std::function<LookupResult(const std::string& host, std::uint16_t port)>;
LookupResult system_host_lookup(const std::string& host, std::uint16_t port);

// `lookup`'s answer, or nothing when it has not come by `deadline`.
std::optional<LookupResult> lookup_by(const HostLookup& lookup, const std::string& host, std::uint16_t port,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace vestral::remote_compute
