/*
 * Turns a user's base URL into a chat-completions URL and decides which IP addresses a request may
 * reach. The text is normalized first, the resulting URL is then checked for scheme and literal
 * host, and a named host is resolved last, with its addresses checked before they are returned.
 * Literal and resolved addresses pass through the same address_allowed rule, which looks inside
 * IPv6 forms that carry an IPv4 address. A look-up runs on a detached thread that owns copies or
 * shared references of what it uses, so it may outlive the request that started it.
 */
#include "text_providers/provider_endpoints.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>

#include <array>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace vestral::text_providers {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The string curl hands out is copied and freed here, so callers own a plain std::string. An
// absent part and a failed read both come back as none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

bool in_v4(const unsigned char* a, unsigned base0, unsigned base1, int prefix) {
    const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    const std::uint32_t net = (std::uint32_t{base0} << 24) | (std::uint32_t{base1} << 16);
    // Shifting a 32-bit value by 32 is undefined, so a zero prefix gets its mask directly.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (v & mask) == (net & mask);
}

bool is_public_v4(const unsigned char* a) {
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;
    // This range and the next are /24 blocks; their third octet does not fit the two-octet bases
    // of the table below, so they are compared by hand.
    if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;
    if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;
    static constexpr struct {
        unsigned b0, b1;
        int prefix;
    } kRefused[] = {{0, 0, 8},     {10, 0, 8},    {127, 0, 8},   {169, 254, 16}, {172, 16, 12}, {192, 168, 16},
                    {100, 64, 10}, {192, 0, 16},  {198, 18, 15}, {224, 0, 4},    {240, 0, 4}};
    for (const auto& r : kRefused) {
        if (in_v4(a, r.b0, r.b1, r.prefix)) return false;
    }
    return true;
}

TextProviderError unresolved_error() { return provider_error("network_error", "Could not resolve the provider endpoint."); }

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4_mapped(const unsigned char* b) { return std::memcmp(b, kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

// Where an IPv4 address sits inside an IPv6 one; Teredo stores its client address inverted.
struct CarriedV4 {
    // Offsets into the 16 address bytes, in the order of the IPv4 octets; they need not be
    // adjacent.
    unsigned char at[4];
    bool inverted = false;
};

// IPv6 forms whose IPv4 address a translator, gateway or relay on the user's network may reach.
struct CarryingForm {
    // Only the first prefix_bytes bytes are compared; the rest of the array is zero filler.
    std::array<unsigned char, 12> prefix;
    std::size_t prefix_bytes;
    // Entries from spot_count on are zero-filled and must not be read as places.
    CarriedV4 spots[4];
    std::size_t spot_count;
};

constexpr CarriedV4 kLow32{{12, 13, 14, 15}};

// No two of these prefixes overlap, so at most one row matches and the row order does not matter.
// A new row that overlaps another would make the order count, since the search stops at the first
// match.
constexpr CarryingForm kCarryingForms[] = {
    {kMappedPrefix, 12, {kLow32}, 1},                                // ::ffff:0:0/96 mapped
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 12, {kLow32}, 1},   // ::ffff:0:0:0/96 translated
    {{}, 12, {kLow32}, 1},                                           // ::/96 compatible; holds :: and ::1
    {{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 12, {kLow32}, 1},  // 64:ff9b::/96 NAT64
    // 64:ff9b:1::/48 local-use NAT64: its operator picks a /48, /56, /64 or /96 prefix, so every
    // place the IPv4 address may sit must pass.
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 6, {{{6, 7, 9, 10}}, {{7, 9, 10, 11}}, {{9, 10, 11, 12}}, kLow32}, 4},
    {{0x20, 0x02}, 2, {{{2, 3, 4, 5}}}, 1},                             // 2002::/16 6to4
    {{0x20, 0x01, 0, 0}, 4, {{{4, 5, 6, 7}}, {{12, 13, 14, 15}, true}}, 2},  // 2001::/32 Teredo server, client
    // 6rd is missing: each operator picks its own prefix, so no rule can tell its addresses apart.
};

// ISATAP: an interface identifier 0:5efe or 200:5efe under any /64 prefix, then the IPv4 address
// a host with such a tunnel sends to. The prefix is still judged on its own.
bool carries_isatap_v4(const unsigned char* b) {
    // The two accepted first bytes differ only in the universal/local bit of the interface
    // identifier, so both spellings must be caught.
    return (b[8] == 0x00 || b[8] == 0x02) && b[9] == 0x00 && b[10] == 0x5e && b[11] == 0xfe;
}

const CarryingForm* carrying_form(const unsigned char* b) {
    for (const CarryingForm& form : kCarryingForms) {
        if (std::memcmp(b, form.prefix.data(), form.prefix_bytes) == 0) return &form;
    }
    return nullptr;
}

bool carried_all_public(const CarryingForm& form, const unsigned char* b) {
    for (std::size_t i = 0; i < form.spot_count; ++i) {
        const CarriedV4& spot = form.spots[i];
        unsigned char v4[4];
        for (int k = 0; k < 4; ++k) v4[k] = spot.inverted ? static_cast<unsigned char>(~b[spot.at[k]]) : b[spot.at[k]];
        if (!is_public_v4(v4)) return false;
    }
    return true;
}

}  // namespace

// The buffer fits the longest text of either family and starts zeroed, so a family inet_ntop does
// not support gives an empty string.
std::string IpAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, out, sizeof out);
    return out;
}

// inet_pton needs a terminated string, hence the copy of the view. IPv4 is tried first under the
// default family, which changes to IPv6 only once that has failed.
std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const std::string s(text);
    IpAddress a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) return a;
    a.family = AF_INET6;
    if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) return a;
    return std::nullopt;
}

bool is_public_address(const IpAddress& address) {
    const unsigned char* b = address.bytes;
    if (address.family == AF_INET) return is_public_v4(b);
    // This test can only refuse. An address with a public IPv4 part goes on to the prefix rules
    // below, since such an identifier may follow a private prefix as well.
    if (carries_isatap_v4(b) && !is_public_v4(b + 12)) return false;
    if (const CarryingForm* form = carrying_form(b)) return carried_all_public(*form, b);
    // The mask keeps the top two bits of the second byte, so everything from fe80 to febf matches,
    // not just fe80.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                           // fe80::/10
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                           // fec0::/10, deprecated site-local
    if ((b[0] & 0xfe) == 0xfc) return false;                                           // fc00::/7
    if (b[0] == 0xff) return false;                                                    // ff00::/8
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;    // 2001:db8::/32
    return true;
}

bool is_loopback_address(const IpAddress& address) {
    const unsigned char* b = address.bytes;
    if (address.family == AF_INET) return b[0] == 127;
    if (is_v4_mapped(b)) return b[12] == 127;
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, kLoopback, 16) == 0;
}

// Loopback addresses fail the public test, so the policy flag is the one way for them to pass; it
// opens no other private range.
bool address_allowed(const IpAddress& address, const EndpointPolicy& policy) {
    return is_public_address(address) || (policy.loopback_allowed && is_loopback_address(address));
}

// Trailing slashes are dropped before the path is completed: an empty path becomes
// /v1/chat/completions, /api/v1/ becomes /api/v1/chat/completions, /api becomes
// /api/v1/chat/completions, and a path already ending in /chat/completions is kept.
Outcome<ProviderUrl> normalize_chat_completions_endpoint(std::string_view text) {
    // Any '?' or '#' starts a query or a fragment, even an empty one.
    if (text.size() > 2048 || text.find_first_of("?#") != std::string_view::npos) {
        return std::unexpected(invalid_endpoint_error());
    }
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    const std::string input(text);
    // The flag lets curl parse schemes it cannot transfer, which leaves the verdict on the scheme
    // to check_public_https_endpoint. Text without a scheme fails here, as no default is asked
    // for.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::unexpected(invalid_endpoint_error());
    }
    auto host = url_part(url.get(), CURLUPART_HOST);
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) || !host || host->empty() || !scheme) {
        return std::unexpected(invalid_endpoint_error());
    }
    std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The slash in the "/v1" test below matters: /apiv1 is not taken for a version segment and
    // becomes /apiv1/v1/chat/completions.
    constexpr std::string_view kChat = "/chat/completions";
    if (path.empty()) {
        path = "/v1/chat/completions";
    } else if (path.size() >= kChat.size() && path.ends_with(kChat)) {
    } else if (path.ends_with("/v1")) {
        path += kChat;
    } else {
        path += "/v1/chat/completions";
    }
    if (curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::unexpected(invalid_endpoint_error());
    auto whole = url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
    if (!whole) return std::unexpected(invalid_endpoint_error());
    ProviderUrl out;
    out.text = std::move(*whole);
    out.scheme = std::move(*scheme);
    // A literal host is stored in the form inet_ntop writes, without brackets, so different
    // spellings of one address end up equal.
    const auto literal = parse_ip_literal(*host);
    out.host_is_ip = literal.has_value();
    out.host = literal ? literal->text() : *host;
    // The flag supplies the scheme's usual port when the URL names none. If curl knows no port for
    // the scheme, the field keeps its initial 443. Curl refuses ports above 65535 while parsing,
    // so the narrowing loses nothing.
    if (auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        unsigned value = 0;
        std::from_chars(port->data(), port->data() + port->size(), value);
        out.port = static_cast<std::uint16_t>(value);
    }
    return out;
}

// A named host passes on its scheme alone; its addresses are judged later, in
// resolve_checked_addresses.
Outcome<void> check_public_https_endpoint(const ProviderUrl& url, const EndpointPolicy& policy) {
    if (url.host.empty() || url.scheme != "https") return std::unexpected(invalid_endpoint_error());
    if (url.host_is_ip) {
        const auto address = parse_ip_literal(url.host);
        if (!address || !address_allowed(*address, policy)) return std::unexpected(invalid_endpoint_error());
    }
    return {};
}

// None means the resolver failed, while an empty list means it answered with neither IPv4 nor IPv6
// addresses; the caller reports the two differently.
std::optional<std::vector<IpAddress>> system_host_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type. The zeroed
    // family field asks for IPv4 and IPv6 alike.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return std::nullopt;
    std::vector<IpAddress> found;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        IpAddress ip;
        ip.family = a->ai_family;
        if (a->ai_family == AF_INET) {
            std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        } else if (a->ai_family == AF_INET6) {
            std::memcpy(ip.bytes, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        found.push_back(ip);
    }
    freeaddrinfo(list);
    return found;
}

// The limit test and the increment act as one step. If another thread changes the count in
// between, the exchange fails, reloads now, and the limit is tested again; from 15, two racing
// callers get one slot between them.
bool RunningLookups::try_take() {
    std::size_t now = running_.load();
    do {
        if (now >= kMaxRunningLookups) return false;
    } while (!running_.compare_exchange_weak(now, now + 1));
    return true;
}

// Call once for each successful try_take. One call too many at zero would wrap the unsigned count
// to a huge value and block later look-ups.
void RunningLookups::give_back() { running_.fetch_sub(1); }

// A literal host is checked again and returned without a look-up. For a name, a failed look-up is
// a network error, while an empty or disallowed result is an invalid endpoint.
Outcome<std::vector<IpAddress>> resolve_checked_addresses(const ProviderUrl& url, const EndpointPolicy& policy,
                                                         const HostLookup& lookup, const CancelSignal& signal,
                                                         ProviderClock& clock,
                                                         const std::shared_ptr<RunningLookups>& running) {
    if (url.host_is_ip) {
        auto literal = parse_ip_literal(url.host);
        if (!literal || !address_allowed(*literal, policy)) return std::unexpected(invalid_endpoint_error());
        return std::vector<IpAddress>{*literal};
    }
    // The look-up runs on its own thread so that a cancel or the time limit ends the wait at once.
    using Found = std::optional<std::vector<IpAddress>>;
    // Shared with the thread, so a late answer still has a live promise to go to after the waiter
    // has returned.
    auto promise = std::make_shared<std::promise<Found>>();
    std::future<Found> future = promise->get_future();
    const auto deadline = clock.now() + kLookupTimeout;
    if (!running->try_take()) return std::unexpected(transport_error(true));
    try {
        // Host, port and lookup are captured by copy because the caller's references may be gone
        // before the resolver answers.
        std::thread([promise, running, lookup, host = url.host, port = url.port] {
            Found found = lookup(host, port);
            // The slot is freed before the result is published, so a caller that has its answer no
            // longer counts against the limit.
            running->give_back();
            promise->set_value(std::move(found));
        }).detach();
    } catch (const std::system_error&) {
        // No thread was started to return the slot, so it is returned here.
        running->give_back();
        return std::unexpected(unresolved_error());
    }
    // A finished look-up ends the wait before the signal or clock is consulted; otherwise both are
    // checked about every 20 ms.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (signal.cancelled()) return std::unexpected(cancelled_error());
        if (clock.now() >= deadline) return std::unexpected(transport_error(true));
    }
    Found found = future.get();
    if (!found) return std::unexpected(unresolved_error());
    if (found->empty()) return std::unexpected(invalid_endpoint_error());
    for (const IpAddress& a : *found) {
        if (!address_allowed(a, policy)) return std::unexpected(invalid_endpoint_error());
    }
    return std::move(*found);
}

}  // namespace vestral::text_providers
