/*
 * Sends one HTTP/1.1 request over a new TLS connection and returns the parsed reply. A call runs
 * in a fixed order: line-break check, connect, handshake, fingerprint comparison, write, read,
 * parse; the first step that fails ends it with a text for the caller. The comparison has to stay
 * ahead of the write, because the write carries the bearer token. The read step finds where the
 * reply ends, and the parse step splits those bytes into status, headers and body. Nothing is kept
 * between calls: socket, TLS context and session are owned by the call and released on every
 * return.
 */
#include "sidecar/operator_client.h"

#include <netdb.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "common/io_error.h"
#include "common/response_framing.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "tls_stream/connect_wait.h"
#include "tls_stream/deadline_steps.h"
#include "tls_stream/socket_bio.h"

namespace vestral::sidecar {
namespace {

// Bounds head and body together, 67,108,864 bytes. It is applied to the announced length before
// the body is awaited and again to the bytes received, which covers replies that announce no
// length.
constexpr size_t kMaxReplyBytes = 64ull * 1024 * 1024;
constexpr std::chrono::seconds kConnectLimit{5};
constexpr std::chrono::seconds kHandshakeLimit{5};
constexpr std::string_view kNotHttpText = "Vestral remote response was not valid HTTP.";

// The socket stays non-blocking, so the connect and each TLS call wait only until their deadline.
std::expected<UniqueFd, std::string> connect_by(const std::string& host, uint16_t port, tls_stream::Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only a literal address is accepted, so no name lookup runs here; a lookup blocks and would
    // not keep to the deadline. A name such as localhost fails in the call below.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        return std::unexpected(std::string("Remote server host is not a valid DNS name or IP address."));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
    auto fd = tls_stream::tcp_connect_by(list->ai_addr, list->ai_addrlen, deadline);
    // The error is itself optional: empty means the deadline passed, a value is an errno. This
    // test must come first, since the next line dereferences it.
    if (!fd && !fd.error()) return std::unexpected(std::string("Timed out connecting to the Vestral remote server."));
    if (!fd) return std::unexpected("Could not connect to the Vestral remote server: " + IoError::from_errno(*fd.error()).to_string());
    return std::move(*fd);
}

// Lowercase hex of the SHA-256 over the certificate's DER encoding, 64 characters. An empty string
// means there was no certificate or it could not be encoded; the caller must refuse it. Both the
// certificate reference and the buffer that i2d_X509 allocates are released here.
std::string peer_fingerprint(SSL* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    if (len > 0) SHA256(der, static_cast<size_t>(len), digest.data());
    OPENSSL_free(der);
    X509_free(cert);
    return len > 0 ? hex_lower(digest) : std::string();
}

// The size of the whole reply when its head (`head_size` bytes) announces a Content-Length;
// nothing when the end of the stream ends the body.
std::expected<std::optional<size_t>, std::string> announced_size(std::string_view raw, size_t head_size) {
    ResponseFraming framing;
    for (std::string_view head = raw.substr(0, head_size); !head.empty();) {
        // Without a further line break find gives npos; clamping it to the rest makes that rest
        // the last line and lets the loop end.
        const size_t line_end = std::min(head.find("\r\n"), head.size());
        framing.header_line(head.substr(0, line_end));
        head.remove_prefix(std::min(line_end + 2, head.size()));
    }
    if (!framing.unambiguous()) return std::unexpected(std::string(kNotHttpText));
    if (!framing.length()) return std::optional<size_t>();
    // Subtracting from the limit avoids the overflow that adding a huge announced length to the
    // head could cause. The subtraction cannot wrap, because read_reply has already held the
    // received bytes, head included, to the limit.
    if (*framing.length() > kMaxReplyBytes - head_size) {
        return std::unexpected(std::string("Vestral remote response exceeded the maximum allowed size."));
    }
    return head_size + *framing.length();
}

// The reply by `deadline`: its head and the Content-Length bytes it announces, else all up to
// the end of the stream. A stream cut without a TLS close notification may have cut the reply
// short, so it is a failed read.
std::expected<std::string, std::string> read_reply(SSL* ssl, int fd, tls_stream::Clock::time_point deadline) {
    using End = tls_stream::TlsRead::End;
    std::string raw;
    bool head_read = false;
    // Empty both before the head is complete and when the head announces no length; head_read
    // tells the two apart.
    std::optional<size_t> size;
    char buffer[8192];
    for (;;) {
        // Tested before reading, so a reply that arrived whole with its head returns without
        // waiting for the peer to close. With a head of 120 bytes and a Content-Length of 30 the
        // reply is cut at 150; surplus bytes are dropped.
        if (size && raw.size() >= *size) {
            raw.resize(*size);
            return raw;
        }
        const tls_stream::TlsRead read = tls_stream::read_by(ssl, fd, buffer, sizeof buffer, deadline);
        switch (read.end) {
            case End::Bytes: break;
            case End::Closed:
                // A known size that had been reached would have returned above, so closing here
                // means bytes are missing. Without a size the close ends the body; a head still
                // incomplete is then refused by parse_reply.
                if (size) return std::unexpected(std::string("Vestral remote response body was incomplete."));
                return raw;
            case End::TimedOut: return std::unexpected(std::string("Timed out waiting for Vestral remote response."));
            case End::Dropped:
            case End::Failed: return std::unexpected(std::string("Could not read Vestral remote response"));
        }
        // The blank line may be split between two reads, so the search steps back three bytes. If
        // 100 bytes were held and ended in CR LF CR, it starts at 97 and finds the match once the
        // last LF arrives.
        const size_t searched = raw.size() < 3 ? 0 : raw.size() - 3;
        raw.append(buffer, read.bytes);
        if (raw.size() > kMaxReplyBytes) return std::unexpected(std::string("Vestral remote response exceeded the maximum allowed size."));
        if (head_read) continue;
        if (const size_t split = raw.find("\r\n\r\n", searched); split != std::string::npos) {
            head_read = true;
            auto announced = announced_size(raw, split + 4);
            if (!announced) return std::unexpected(announced.error());
            size = *announced;
        }
    }
}

// A CR or LF inside a value would end its line and let the remainder pass as another header.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::expected<OperatorReply, std::string> parse_reply(const std::string& raw) {
    auto split = raw.find("\r\n\r\n");
    if (split == std::string::npos) return std::unexpected(std::string(kNotHttpText));
    std::string_view head(raw.data(), split);
    OperatorReply reply;
    reply.body = raw.substr(split + 4);
    size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.")) return std::unexpected(std::string(kNotHttpText));
    auto space = status_line.find(' ');
    // Three characters must follow the space: in "HTTP/1.1 200" it stands at 8 and the size is 12,
    // just enough.
    if (space == std::string_view::npos || status_line.size() < space + 4) {
        return std::unexpected(std::string("Vestral remote response did not include a status."));
    }
    std::string_view code = status_line.substr(space + 1, 3);
    auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), reply.status);
    // All three characters must be digits; "20x" parses as 20 but stops early and is refused.
    if (ec != std::errc{} || ptr != code.data() + code.size()) {
        return std::unexpected(std::string("Vestral remote response did not include a status."));
    }
    // line_end marks the end of the line handled last. The head excludes the blank line, so its
    // final header has no line break and npos ends the loop, as it does at once for a head with no
    // headers.
    while (line_end != std::string_view::npos) {
        size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return reply;
}

}  // namespace

// An HTTP error status is not a failure here: a 404 returns as a reply with that status. The error
// side is for exchanges that did not yield a readable reply.
std::expected<OperatorReply, std::string> send_operator_request(const OperatorRequest& request) {
    if (has_line_break(request.method) || has_line_break(request.path) || has_line_break(request.host) ||
        (request.bearer_token && has_line_break(*request.bearer_token))) {
        return std::unexpected(std::string("Vestral remote request contains invalid header characters."));
    }
    // One deadline from the connect to the reply's last byte; the connect and the handshake keep
    // their own five seconds within it.
    const auto deadline = tls_stream::Clock::now() + request.limit;
    auto fd = connect_by(request.host, request.port, std::min(deadline, tls_stream::Clock::now() + kConnectLimit));
    if (!fd) return std::unexpected(fd.error());

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) return std::unexpected(std::string("Vestral remote TLS handshake failed: no TLS context"));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // The certificate is checked against the pinned fingerprint below, not against a CA.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Declared after the socket and the context, so it is freed before either of them.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl || !tls_stream::attach_socket(ssl.get(), fd->get())) {
        return std::unexpected(std::string("Vestral remote TLS handshake failed: no TLS context"));
    }
    using Step = tls_stream::TlsStep::End;
    // With the default 15 second limit, a connect that took 4 seconds lets the handshake run until
    // second 9, while write and read share what is left until second 15.
    switch (tls_stream::handshake_by(ssl.get(), fd->get(), std::min(deadline, tls_stream::Clock::now() + kHandshakeLimit)).end) {
        case Step::Done: break;
        case Step::TimedOut: return std::unexpected(std::string("Timed out during Vestral remote TLS handshake."));
        case Step::Failed: return std::unexpected(std::string("Vestral remote TLS handshake failed: the server refused the connection"));
    }
    std::string fingerprint = peer_fingerprint(ssl.get());
    if (fingerprint.empty()) return std::unexpected(std::string("Vestral remote server did not present a TLS certificate."));
    // A plain string comparison, so the expected value must be spelled as peer_fingerprint spells
    // it.
    if (fingerprint != request.expected_fingerprint) {
        return std::unexpected(std::string("Vestral remote server TLS fingerprint changed."));
    }

    // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with port 8443
    // becomes [::1]:8443.
    std::string host_header = request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
    // Connection: close asks the server to end the stream after its reply, which is what ends a
    // body without a Content-Length in read_reply.
    std::string text = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + host_header + ":" +
                       std::to_string(request.port) + "\r\nAccept: application/json\r\nContent-Length: " +
                       std::to_string(request.body.size()) + "\r\nConnection: close\r\n";
    if (!request.body.empty()) text += "Content-Type: application/json\r\n";
    if (request.bearer_token) text += "Authorization: Bearer " + *request.bearer_token + "\r\n";
    text += "\r\n" + request.body;
    tls_stream::TlsStep written = tls_stream::write_by(ssl.get(), fd->get(), text, deadline);
    switch (written.end) {
        case Step::Done: break;
        case Step::TimedOut: return std::unexpected(std::string("Timed out sending Vestral remote request."));
        case Step::Failed: return std::unexpected("Could not send Vestral remote request: " + written.cause);
    }
    auto raw = read_reply(ssl.get(), fd->get(), deadline);
    if (!raw) return std::unexpected(raw.error());
    // The reply is already complete, so the result of the closing notification does not matter.
    SSL_shutdown(ssl.get());
    return parse_reply(*raw);
}

}  // namespace vestral::sidecar
