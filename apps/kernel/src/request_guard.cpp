/*
 * Decides whether a request may go on to routing and cuts request ids out of the failure log.
 * `check` tests Host first, then Origin, then who is asking, and the first failing step gives the
 * refusal. A request passes the last step on an open route, with the administrator token, or on a
 * client route with a paired device's token. The guard is filled once by its constructor, and its
 * checks are const. `served_host_names` builds a list of names in the form `host_allowed` compares
 * against.
 */
#include "request_guard.h"

#include <algorithm>
#include <charconv>

#include "common/same_secret.h"
#include "common/text.h"

namespace vestral::kernel {
namespace {

bool is_loopback_literal(std::string_view address) {
    return address == "::1" || address.starts_with("127.");
}

// A client asking to pair, or collecting its credential: no token yet.
bool is_pairing_client_route(const KernelRequest& request) {
    // The length is compared first, with 32 characters allowed for the request id, so the index
    // after the prefix is in range when the separator is read.
    constexpr std::string_view kCredential = "/credential";
    if (request.method == "POST" && request.path == kPairingRequestsPath) return true;
    const std::string_view path = request.path;
    return request.method == "GET" && path.size() == kPairingRequestsPath.size() + 1 + 32 + kCredential.size() && path.starts_with(kPairingRequestsPath) &&
           path[kPairingRequestsPath.size()] == '/' && path.ends_with(kCredential);
}

// What a paired client may reach with its own token: transcription, realtime, the model list and
// the capabilities, and it may ask for more of those. Listing what devices asked for is the
// operator's, on the same path.
bool is_client_route(const KernelRequest& request) {
    const std::string_view path = request.path;
    return (request.method == "GET" && (path == "/v1/models" || path == "/v1/capabilities")) || path.starts_with("/v1/audio/") ||
           (request.method == "POST" && path == "/v1/capabilities/requests");
}

// The path with the segment after "/v1/pairing/requests/" (a request id) masked.
std::string path_for_log(std::string_view path) {
    // The length test guards the index: a path equal to the prefix has no character after it.
    // Paths outside the pairing tree are logged unchanged.
    if (!path.starts_with(kPairingRequestsPath) || path.size() == kPairingRequestsPath.size() || path[kPairingRequestsPath.size()] != '/') return std::string(path);
    // Searching starts past the separator, so the next slash found is the one ending the id:
    // "/v1/pairing/requests/abc/credential" becomes "/v1/pairing/requests/{id}/credential". With
    // no further slash, nothing follows the mask.
    const std::size_t end = path.find('/', kPairingRequestsPath.size() + 1);
    return std::string(kPairingRequestsPath) + "/{id}" + std::string(end == std::string_view::npos ? std::string_view() : path.substr(end));
}

// The view returned points into `request.authorization`, so it must not outlive the request. The
// scheme matches in any case, but the token is taken exactly as sent, without trimming. "Bearer "
// with nothing after it counts as no token, so a token found here is never empty.
std::optional<std::string_view> bearer_of(const KernelRequest& request) {
    if (!request.authorization) return std::nullopt;
    std::string_view header = *request.authorization;
    constexpr std::string_view kBearer = "Bearer ";
    if (header.size() <= kBearer.size() || !equals_ignore_ascii_case(header.substr(0, kBearer.size()), kBearer)) return std::nullopt;
    return header.substr(kBearer.size());
}

}  // namespace

std::vector<std::string> served_host_names(const std::string& address, const std::vector<std::string>& tls_names) {
    std::vector<std::string> names{address};
    if (is_loopback_literal(address)) names.emplace_back("localhost");
    for (const auto& name : tls_names) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::optional<std::string> test_browser_origin(std::optional<std::string_view> value) {
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (!value || !value->starts_with(kPrefix)) return std::nullopt;
    const std::string_view port_text = value->substr(kPrefix.size());
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || port_text.size() > 5 || port_text.front() == '0' || ec != std::errc{} ||
        end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return std::string(*value);
}

// Without `admin_token`, a request that passes the Host and Origin checks is admitted whatever
// `pairing` holds.
RequestGuard::RequestGuard(std::vector<std::string> names, uint16_t port, std::optional<std::string> admin_token,
                           std::optional<std::string> extra_origin, std::shared_ptr<PairingBook> pairing)
    : names_(std::move(names)),
      port_(port),
      admin_token_(std::move(admin_token)),
      extra_origin_(std::move(extra_origin)),
      pairing_(std::move(pairing)) {}

// Splits Host into name and port and requires both to match. A Host without a port is refused,
// whichever port the kernel serves.
bool RequestGuard::host_allowed(std::string_view host) const {
    std::string_view name;
    std::string_view port_text;
    if (host.starts_with("[")) {
        auto close = host.find("]:");
        // "[::1]:8080" has its "]:" at index 4, which gives the name "::1" and the port text
        // "8080". The brackets are removed because the served names are kept without them.
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        port_text = host.substr(close + 2);
        // Brackets are for IPv6 literals only, so "[localhost]:8080" is refused.
        if (name.find(':') == std::string_view::npos) return false;
    } else {
        auto colon = host.rfind(':');
        if (colon == std::string_view::npos) return false;
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
        // The split was at the last colon, so a colon left in the name means an IPv6 literal
        // without brackets, such as "::1:8080".
        if (name.find(':') != std::string_view::npos) return false;
    }
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // `port` is wider than `port_`, so a number above 65535 compares unequal instead of wrapping
    // round to the served port.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port != port_) {
        return false;
    }
    return std::any_of(names_.begin(), names_.end(),
                       [&](const std::string& allowed) { return equals_ignore_ascii_case(allowed, name); });
}

bool RequestGuard::authenticated(const KernelRequest& request) const {
    if (!admin_token_) return true;
    auto presented = bearer_of(request);
    return presented && same_secret(*presented, *admin_token_);
}

std::optional<std::string> RequestGuard::paired_device(const KernelRequest& request) const {
    auto token = bearer_of(request);
    if (!pairing_ || !token) return std::nullopt;
    return pairing_->client_device(*token, unix_now());
}

std::optional<KernelResponse> RequestGuard::check(const KernelRequest& request) const {
    if (!request.host || !host_allowed(*request.host)) {
        return error_response(421, "request Host does not name this Vestral kernel");
    }
    if (request.origin) {
        bool own = std::any_of(std::begin(kApplicationOrigins), std::end(kApplicationOrigins),
                               [&](std::string_view origin) { return origin == *request.origin; });
        // An unset `extra_origin_` equals no string, so without one only the application's own
        // origins pass.
        if (!own && *request.origin != extra_origin_) return error_response(403, "request Origin is not allowed");
    }
    // These routes need no token, but they come after the Host and Origin checks and are bound by
    // them too.
    const bool open_route = (request.method == "GET" && request.path == "/health") || (pairing_ && is_pairing_client_route(request));
    if (open_route || authenticated(request)) return std::nullopt;
    // The library holds voices of people on this computer: a paired device never reaches it.
    if (pairing_ && request.path.starts_with("/v1/voice-id/")) return error_response(403, "Voice ID is not available to paired clients");
    // The route is tested first, so the pairing book is consulted only for client routes. A paired
    // device asking for GET /v1/config gets the 401 below, even with a valid token.
    if (is_client_route(request) && paired_device(request)) return std::nullopt;
    return error_response(401, "a valid administrator bearer token is required");
}

std::string request_failure_log_line(const KernelRequest& request, std::string_view what) {
    return "vestral: request " + request.method + ' ' + path_for_log(request.path) + " failed: " + std::string(what);
}

}  // namespace vestral::kernel
