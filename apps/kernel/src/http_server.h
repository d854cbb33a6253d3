#pragma once
// The kernel's HTTP/1.1 listener on Boost.Beast: binds exactly the given address, plain or
// with TLS, reads one request per connection, answers it and closes the connection. A request
// for the realtime route that asks for a WebSocket upgrade keeps its connection as that socket.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel_state.h"
#include "realtime_endpoint.h"
#include "request_guard.h"

namespace vestral::kernel {

struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

struct ServerLimits {
    // To receive a request's head, counted from the connection's acceptance.
    std::chrono::milliseconds head_deadline{30'000};
    // Between two reads of a body, and to write the reply.
    std::chrono::milliseconds idle_timeout{30'000};
    // The slowest body taken: a slow upload goes on as long as each window brings this many
    // bytes; a stalled one is dropped.
    std::chrono::milliseconds body_window{10'000};
    std::size_t min_body_bytes_per_window = 8 * 1024;
    // Connections held at once; past it the oldest one still waiting for its head is closed.
    std::size_t max_connections = 256;
    // Kept for /health and the transcription progress and control routes (without a body):
    // every other request holds one of the remaining connections or is refused.
    std::size_t reserved_connections = 32;
    // Transcriptions run at once; the next ones wait in order, up to `max_waiting_jobs`.
    std::size_t job_workers = 2;
    std::size_t max_waiting_jobs = 16;
    // Every reply, and every realtime socket's close exchange, is followed by the client's bytes
    // (a refused request's body, a pipelined request, bytes past its close frame), read and dropped
    // until it closes, for at most this long and this many: closing with them unread would reset
    // the connection, and the client would see the reset instead of the reply's end.
    std::chrono::milliseconds linger{5'000};
    std::size_t linger_bytes = 64u << 20;
    // A connection past the cap, answered 503 at once, lingers the same way within bounds of its
    // own, counted from its accept: a busy server gives refused clients little, and past
    // `max_busy_lingering` of them at once the next one is closed with its bytes unread.
    std::chrono::milliseconds busy_linger{1'000};
    std::size_t busy_linger_bytes = 1u << 20;
    std::size_t max_busy_lingering = 16;
    // Longest wait, once shutting down, for the requests in flight to be answered.
    std::chrono::milliseconds shutdown_grace{10'000};
    // Larger bodies go to a private temporary file in the kernel's home instead of memory.
    std::size_t memory_body_limit = 4u << 20;
    // A spooled body is refused (507) rather than leave its disk with less than this free.
    std::uint64_t spool_keep_free = 256u << 20;
    RealtimeLimits realtime;
};

// Awaited between two reads of a body with a declared length; none by default. A test lands a
// cancel there, which otherwise comes between two reads only now and then under load.
using BetweenBodyReads = boost::asio::awaitable<void> (*)();
void await_between_body_reads(BetweenBodyReads step);

class HttpServer {
public:
    // `guard_for` gets the bound port (the one asked for, or the one the system chose for 0).
    static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
        const KernelState& state, const std::function<RequestGuard(uint16_t port)>& guard_for,
        std::optional<TlsIdentity> tls, ServerLimits limits = {});
    ~HttpServer();
    uint16_t port() const;
    // Serves on `threads` threads until stop() is called or a shutdown ends.
    void run(unsigned threads);
    void stop();
    // On SIGTERM or SIGINT: stops taking connections, closes those without a request, refuses
    // the transcriptions still waiting and cancels the running ones, answers every request in
    // flight (for at most the shutdown grace), then ends run().
    void shut_down_on_termination_signals();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestral::kernel
