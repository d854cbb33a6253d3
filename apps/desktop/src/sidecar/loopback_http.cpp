/*
 * Sends one HTTP request over a fresh TCP connection and reads the answer until the peer closes.
 * loopback_http_request works out a single deadline, connects, writes the text from
 * loopback_request_text and passes the collected bytes to parse_loopback_reply. Before each send
 * and receive it polls for the time still left, and the calls themselves do not block, so no step
 * can outlast the deadline. Errors come back as text that names the address or the caller's label.
 */
#include "sidecar/loopback_http.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include "common/io_error.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"
#include "tls_stream/connect_wait.h"

namespace vestral::sidecar {
namespace {

std::string os_error(int err) { return IoError::from_errno(err).to_string(); }

// Host and port of "ip:port" or "[v6]:port".
bool split_address(std::string_view address, std::string& host, std::string& port) {
    // The last colon is the one before the port, since an IPv6 host has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080", and the brackets are then dropped because
    // getaddrinfo takes the bare "::1".
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

// Numeric only: the address is the kernel's own, so there is no look-up to wait on.
std::expected<UniqueFd, std::string> connect_by(std::string_view address, std::chrono::steady_clock::time_point deadline) {
    const std::string failed = "could not connect to " + std::string(address) + ": ";
    std::string host;
    std::string port;
    if (!split_address(address, host, port)) return std::unexpected(failed + "invalid socket address");
    addrinfo hints{};
    // The family stays unset, so IPv4 and IPv6 addresses both work. Fixing the socket type keeps
    // the list from repeating the same address for other types.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) return std::unexpected(failed + gai_strerror(rc));
    // Frees the list on each way out, and keeps it alive while the connect below uses the address
    // inside it.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
    auto fd = tls_stream::tcp_connect_by(list->ai_addr, list->ai_addrlen, deadline);
    // An error without a number is reported as a timeout.
    if (!fd) return std::unexpected(failed + os_error(fd.error().value_or(ETIMEDOUT)));
    return std::move(*fd);
}

}  // namespace

std::string loopback_address(const std::string& url) {
    for (std::string_view prefix : {"http://", "https://"}) {
        if (url.starts_with(prefix)) return url.substr(prefix.size());
    }
    return url;
}

// "Connection: close" is essential, because the reader takes the peer's close as the end of the
// reply and would otherwise wait until the deadline.
std::string loopback_request_text(std::string_view address, std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body, const LoopbackHeaders& headers) {
    std::string text;
    text.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(address);
    text.append("\r\nConnection: close\r\nAccept: application/json\r\n");
    for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
    // An empty body differs from no body: the first sends "Content-Length: 0", the second sends
    // neither content header. The length counts bytes, not characters.
    if (body) {
        text.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size()));
        text.append("\r\n\r\n").append(*body);
    } else {
        text.append("\r\n");
    }
    return text;
}

std::expected<LoopbackHttpReply, std::string> parse_loopback_reply(std::string_view raw_bytes, std::string_view label) {
    std::string raw = utf8_lossy(raw_bytes);
    std::string_view text = raw;
    // The first blank line ends the head. Without one the whole text is taken as head and the body
    // is empty, so a bare status line still parses. The headers are not interpreted: the body is
    // whatever follows, even if its length differs from Content-Length.
    auto split = text.find("\r\n\r\n");
    std::string_view head = split == std::string_view::npos ? text : text.substr(0, split);
    std::string body = split == std::string_view::npos ? std::string() : std::string(text.substr(split + 4));
    std::string_view first = head.substr(0, head.find("\r\n"));
    auto unexpected = [&] {
        return std::unexpected("unexpected " + std::string(label) + " probe response: " + std::string(first));
    };
    // The second white-space separated word.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // For "HTTP/1.1 200 OK" this skips "HTTP/1.1" and stops at "200". The first word is not
    // checked.
    size_t i = 0;
    while (i < first.size() && is_space(first[i])) ++i;
    while (i < first.size() && !is_space(first[i])) ++i;
    while (i < first.size() && is_space(first[i])) ++i;
    size_t end = i;
    while (end < first.size() && !is_space(first[end])) ++end;
    std::string_view word = first.substr(i, end - i);
    // from_chars does not accept a plus sign, so one is taken off; "+200" reads as 200, while
    // "++200" fails.
    if (word.starts_with('+')) word.remove_prefix(1);
    uint16_t status = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
    // The whole word must be a number that fits 16 bits: "200x" stops short of the end and "70000"
    // overflows, and both give the error. A smaller odd value such as 7 passes as it is.
    if (word.empty() || ec != std::errc{} || ptr != word.data() + word.size()) return unexpected();
    return LoopbackHttpReply{status, std::move(body)};
}

std::expected<LoopbackHttpReply, std::string> loopback_http_request(std::string_view address, std::string_view method,
                                                                    std::string_view path,
                                                                    const std::optional<std::string>& body,
                                                                    unsigned timeout_seconds, std::string_view label,
                                                                    const LoopbackHeaders& headers) {
    // The timeout bounds the whole exchange, not each read: a peer that trickles bytes on the
    // kernel's port cannot hold the caller longer, nor grow the reply past the cap.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    auto fd = connect_by(address, deadline);
    if (!fd) return std::unexpected(fd.error());
    // 0 when the socket is ready for `events` before the deadline, else the error number.
    auto wait_until_ready = [&](short events) {
        for (;;) {
            // Rounding up matters for the last fraction: 0.4 ms left becomes 1 ms, where rounding
            // down would give 0 and report a timeout too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd ready{fd->get(), events, 0};
            // The cap keeps the value within poll's int argument. When 60 seconds pass with
            // nothing ready, poll returns 0 and the loop works out the remaining time again.
            const int rc = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return errno;
            // Also reached when the socket has an error or was hung up; the send or receive that
            // follows then reports what happened.
            if (rc > 0) return 0;
        }
    };
    std::string request = loopback_request_text(address, method, path, body, headers);
    size_t sent = 0;
    while (sent < request.size()) {
        if (int err = wait_until_ready(POLLOUT); err != 0) {
            return std::unexpected("could not send " + std::string(label) + " probe: " + os_error(err));
        }
        // A send may take only part of the request, so the rest goes in the next round.
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that could end
        // the process. MSG_DONTWAIT keeps a socket that is no longer ready from blocking; it gives
        // EAGAIN and the loop polls again.
        ssize_t n = send(fd->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::unexpected("could not send " + std::string(label) + " probe: " + os_error(errno));
        sent += static_cast<size_t>(n);
    }
    std::string raw;
    char buffer[8192];
    for (;;) {
        if (int err = wait_until_ready(POLLIN); err != 0) {
            return std::unexpected("could not read " + std::string(label) + " probe response: " + os_error(err));
        }
        ssize_t n = recv(fd->get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            return std::unexpected("could not read " + std::string(label) + " probe response: " + os_error(errno));
        }
        // Zero bytes means the peer has closed its side, which is the only successful end of the
        // loop.
        if (n == 0) break;
        // Tested before the bytes are added, so the buffer never grows past the limit. A reply of
        // exactly 4,194,304 bytes is accepted; one byte more fails the call instead of cutting the
        // text short.
        if (raw.size() + static_cast<size_t>(n) > kLoopbackReplyLimit) {
            return std::unexpected("could not read " + std::string(label) + " probe response: the reply exceeds " +
                                   std::to_string(kLoopbackReplyLimit) + " bytes");
        }
        raw.append(buffer, static_cast<size_t>(n));
    }
    return parse_loopback_reply(raw, label);
}

}  // namespace vestral::sidecar
