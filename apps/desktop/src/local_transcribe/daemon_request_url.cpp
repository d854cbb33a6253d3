/*
 * Builds a request URL in two checks. The base address is cut apart by hand, shown to be a
 * loopback IP literal with a port, and written out again from its parsed parts; then the path is
 * checked and appended. managed_daemon_request_url runs both in that order and hands back the
 * first failure, so it joins a path only to an origin that has passed.
 */
#include "local_transcribe/daemon_request_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace vestral::local_transcribe {
namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::string_view trim_space(std::string_view s) {
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts 1 to 65535 in decimal. "65536" passes the digit test but overflows uint16_t, which
// from_chars reports as an error, and "0" parses but is refused by the last test. Leading zeros
// pass: "07000" gives 7000.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

}  // namespace

std::expected<std::string, std::string> check_managed_daemon_endpoint(std::string_view url) {
    std::string_view rest = trim_space(url);
    constexpr std::string_view kScheme = "http://";
    if (!rest.starts_with(kScheme)) return fail(kNotPlainOriginText);
    rest.remove_prefix(kScheme.size());
    // One closing slash is tolerated; a second one stays in `rest` and is refused by the next
    // test.
    if (rest.ends_with('/')) rest.remove_suffix(1);
    // An '@' would turn the text before it into user information, and the other characters would
    // begin a path, query or fragment.
    if (rest.empty() || rest.find_first_of("/@?#") != std::string_view::npos) return fail(kNotPlainOriginText);

    std::string host;
    std::string_view port_text;
    bool v6 = false;
    // An IPv6 address holds colons itself, so the brackets mark its end. In "[::1]:7000" the
    // bracket closes at index 4: the host is the 3 characters from index 1, the port starts at
    // index 6.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            return fail(kNotPlainOriginText);
        }
        host = std::string(rest.substr(1, close - 1));
        port_text = rest.substr(close + 2);
        v6 = true;
    } else {
        // An IPv6 address without brackets also lands here: "::1:7000" splits into "::1" and
        // "7000", and is then refused because "::1" is no IPv4 literal.
        auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) return fail(kNotPlainOriginText);
        host = std::string(rest.substr(0, colon));
        port_text = rest.substr(colon + 1);
    }
    auto port = parse_port(port_text);
    unsigned char addr[16];
    // inet_pton reads numeric addresses only, so a name such as "localhost" is refused without any
    // lookup.
    if (!port || inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), addr) != 1) return fail(kNotPlainOriginText);

    char written[INET6_ADDRSTRLEN];
    inet_ntop(v6 ? AF_INET6 : AF_INET, addr, written, sizeof written);
    std::string address = written;
    if (address != (v6 ? "::1" : "127.0.0.1")) return fail(kNotLoopbackText);
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(*port);
}

std::expected<std::string, std::string> append_managed_daemon_path(std::string_view origin, std::string_view path) {
    bool has_space = std::any_of(path.begin(), path.end(), [](unsigned char c) { return std::isspace(c); });
    // An empty path fails the first test. A query is let through, since '?' is not looked for.
    if (!path.starts_with('/') || path.starts_with("//") || path.find('#') != std::string_view::npos || has_space) {
        return fail(kBadPathText);
    }
    return std::string(origin) + std::string(path);
}

std::expected<std::string, std::string> managed_daemon_request_url(std::string_view base_url, std::string_view path) {
    auto origin = check_managed_daemon_endpoint(base_url);
    if (!origin) return origin;
    return append_managed_daemon_path(*origin, path);
}

}  // namespace vestral::local_transcribe
