#pragma once
// One in-process kernel server on a free loopback port, served on a background thread.
#include <boost/asio.hpp>

#include <thread>

#include "http_server.h"
#include "request_guard.h"

namespace vestral::kernel::testing {

inline uint16_t free_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class RunningKernel {
public:
    RunningKernel(KernelState state, std::optional<std::string> admin_token = std::nullopt,
                  std::optional<TlsIdentity> tls = std::nullopt)
        : state_(std::move(state)) {
        state_.options.address = "127.0.0.1";
        state_.options.port = free_loopback_port();
        std::vector<std::string> names = state_.options.tls ? state_.options.tls->subject_alt_names
                                                            : std::vector<std::string>{};
        RequestGuard guard(served_host_names("127.0.0.1", names), state_.options.port, std::move(admin_token));
        server_ = std::move(HttpServer::bind(state_, std::move(guard), std::move(tls)).value());
        thread_ = std::thread([this] { server_->run(2); });
    }
    ~RunningKernel() {
        server_->stop();
        thread_.join();
    }
    uint16_t port() const { return state_.options.port; }

private:
    KernelState state_;
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
};

}  // namespace vestral::kernel::testing
