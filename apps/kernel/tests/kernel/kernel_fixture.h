#pragma once
// One in-process kernel server on a free loopback port, served on a background thread.
#include <thread>

#include "common/self_signed_certificate.h"
#include "http_server.h"
#include "request_guard.h"

namespace vestral::kernel::testing {

class RunningKernel {
public:
    RunningKernel(KernelState state, std::optional<std::string> admin_token = std::nullopt,
                  std::optional<TlsIdentity> tls = std::nullopt, ServerLimits limits = {})
        : state_(std::move(state)) {
        state_.options.address = "127.0.0.1";
        state_.options.port = 0;  // the system's choice
        std::vector<std::string> names = state_.options.tls ? state_.options.tls->subject_alt_names
                                                            : std::vector<std::string>{};
        // As the kernel's start does: clients pair against the certificate it serves.
        if (tls) state_.pairing = std::make_shared<PairingBook>(certificate_pem_fingerprint(tls->certificate_pem).value());
        auto guard_for = [&](uint16_t port) {
            return RequestGuard(served_host_names("127.0.0.1", names), port, std::move(admin_token), std::nullopt, state_.pairing);
        };
        server_ = std::move(HttpServer::bind(state_, guard_for, std::move(tls), limits).value());
        state_.options.port = server_->port();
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
