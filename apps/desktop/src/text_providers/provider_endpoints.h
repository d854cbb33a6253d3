#pragma once
// Where a provider request may go: the chat-completions URL derived from a user's base URL,
// HTTPS to a public host only, and the addresses that host resolves to.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "text_providers/cancel_signal.h"
#include "text_providers/text_provider_error.h"

namespace vestral::text_providers {

// Loopback hosts pass only when a development build allows them; every other rule stays.
struct EndpointPolicy {
    bool loopback_allowed = false;
};

struct ProviderUrl {
    std::string text;     // the whole URL, as compared with a credential's approved endpoint
    std::string scheme;
    std::string host;     // IPv6 literals without brackets
    bool host_is_ip = false;
    std::uint16_t port = 443;
};

struct IpAddress {
    int family = AF_INET;            // AF_INET or AF_INET6
    unsigned char bytes[16] = {};   // 4 used for IPv4
    std::string text() const;
};

// A literal IPv4 or IPv6 address (brackets allowed around IPv6), or none.
std::optional<IpAddress> parse_ip_literal(std::string_view text);
bool is_public_address(const IpAddress& address);
bool is_loopback_address(const IpAddress& address);

// Rejects user names, passwords, queries, fragments and a missing host; then the path ends in
// "/chat/completions". The scheme is not judged here.
Outcome<ProviderUrl> normalize_chat_completions_endpoint(std::string_view text);
// HTTPS, and an IP-literal host must be public (or loopback where the policy allows it).
Outcome<void> check_public_https_endpoint(const ProviderUrl& url, const EndpointPolicy& policy);
bool address_allowed(const IpAddress& address, const EndpointPolicy& policy);

// The addresses of a host name (none when the look-up failed); it may block.
using HostLookup = std::function<std::optional<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
std::optional<std::vector<IpAddress>> system_host_lookup(const std::string& host, std::uint16_t port);

// As long as a connection may take to be made: a look-up that takes longer has timed out.
inline constexpr std::chrono::seconds kLookupTimeout{10};

// The look-ups still running, timed-out ones included: each holds a thread until the resolver
// answers, so a resolver that never does must not be handed a thread per request.
class RunningLookups {
public:
    static constexpr std::size_t kMaxRunningLookups = 16;
    // False when the limit is reached.
    bool try_take();
    void give_back();

private:
    std::atomic<std::size_t> running_{0};
};

// Resolves a domain host while watching the signal and the clock; every address must be allowed.
// Past the running limit the look-up times out at once.
Outcome<std::vector<IpAddress>> resolve_checked_addresses(const ProviderUrl& url, const EndpointPolicy& policy,
                                                         const HostLookup& lookup, const CancelSignal& signal,
                                                         ProviderClock& clock,
                                                         const std::shared_ptr<RunningLookups>& running);

}  // namespace vestral::text_providers
