#pragma once
// Who may drive the kernel: requests must name the address it serves in `Host` (so a DNS
// rebinding cannot reach it under a foreign name), must not come from a foreign web page
// (`Origin`), and in server mode must carry the pairing administrator token, or a paired
// device's token on the client routes; a client asking to pair needs none.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_exchange.h"
#include "pairing_book.h"

namespace vestral::kernel {

// Page origins of the desktop application's own web views; any other Origin is refused.
inline constexpr std::string_view kApplicationOrigins[] = {"vestral-app://localhost"};

// The variable a browser test launch names its page's origin in.
inline constexpr const char* kTestBrowserOriginVariable = "VESTRAL_TEST_BROWSER_ORIGIN";

// The origin a browser test launch may add: honoured only as http://127.0.0.1:<port>.
std::optional<std::string> test_browser_origin(std::optional<std::string_view> value);

class RequestGuard {
public:
    // `names`: the host names and IP literals the kernel answers to (IPv6 without brackets).
    // `extra_origin`: one more page origin besides the application's own.
    // `pairing`: in server mode, the paired devices whose tokens reach the client routes.
    RequestGuard(std::vector<std::string> names, uint16_t port, std::optional<std::string> admin_token,
                 std::optional<std::string> extra_origin = std::nullopt, std::shared_ptr<PairingBook> pairing = nullptr);

    // The refusal, or nothing when the request may be routed.
    std::optional<KernelResponse> check(const KernelRequest& request) const;
    // In server mode only the administrator token authenticates; a loopback kernel trusts its callers.
    bool authenticated(const KernelRequest& request) const;
    // In server mode: the paired device whose token the request carries, or none.
    std::optional<std::string> paired_device(const KernelRequest& request) const;

private:
    bool host_allowed(std::string_view host) const;

    std::vector<std::string> names_;
    uint16_t port_;
    std::optional<std::string> admin_token_;
    std::optional<std::string> extra_origin_;
    std::shared_ptr<PairingBook> pairing_;
};

// The line logged for a request whose answer failed with `what`. The id in a pairing request's
// path is the secret its client collects the credential with: it is masked.
std::string request_failure_log_line(const KernelRequest& request, std::string_view what);

// The names a kernel bound to `address` answers to: the address itself and "localhost" for a
// loopback address, plus the certificate names in server mode.
std::vector<std::string> served_host_names(const std::string& address, const std::vector<std::string>& tls_names);

}  // namespace vestral::kernel
