#pragma once
// The kernel's HTTP/1.1 listener on Boost.Beast: binds exactly the given address, plain or
// with TLS, reads one request per connection, answers it and closes the connection.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kernel_state.h"
#include "request_guard.h"

namespace vestral::kernel {

struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

class HttpServer {
public:
    static std::expected<std::unique_ptr<HttpServer>, std::string> bind(const KernelState& state, RequestGuard guard,
                                                                         std::optional<TlsIdentity> tls);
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
