#pragma once
// TCP keep-alive for connections that may stay silent for long (a paused job's request waits
// for its answer): the probes keep a NAT's mapping open, and a peer gone without a word (asleep,
// off the network) fails the connection within minutes instead of holding it for ever.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vestral {

inline constexpr int kKeepAliveIdleSeconds = 60;
inline constexpr int kKeepAliveIntervalSeconds = 30;
inline constexpr int kKeepAliveProbes = 10;

// A system that refuses an option leaves the connection as it was.
inline void enable_tcp_keep_alive(int fd) {
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

}  // namespace vestral
