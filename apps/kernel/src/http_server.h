#pragma once
// The kernel's HTTP/1.1 listener on Boost.Beast: binds exactly the given address, plain or
// with TLS, reads one request per connection, answers it and closes the connection. A request
// for the realtime route that asks for a WebSocket upgrade keeps its connection as that socket.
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
    // Between two reads of a body, and to write the reply: a slow upload goes on as long as
    // bytes keep coming.
    std::chrono::milliseconds idle_timeout{30'000};
    // Connections held at once; past it the oldest one still waiting for its head is closed.
    std::size_t max_connections = 256;
    // Larger bodies go to a private temporary file in the kernel's home instead of memory.
    std::size_t memory_body_limit = 4u << 20;
    RealtimeLimits realtime;
};

class HttpServer {
public:
    // `guard_for` gets the bound port (the one asked for, or the one the system chose for 0).
    static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
        const KernelState& state, const std::function<RequestGuard(uint16_t port)>& guard_for,
        std::optional<TlsIdentity> tls, ServerLimits limits = {});
    ~HttpServer();
    uint16_t port() const;
    // Serves on `threads` threads until stop() is called.
    void run(unsigned threads);
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestral::kernel
