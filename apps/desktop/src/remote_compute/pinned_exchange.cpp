/*
 * Carries out one HTTP/1.1 exchange over a TLS connection whose server is recognised by its
 * certificate's fingerprint. send_remote_request opens the connection, writes head and body in
 * pieces, collects bytes until the server ends the stream and only then parses them. That order
 * relies on the "Connection: close" in the request head. A caller may instead drive a
 * PinnedConnection itself and take the answer bit by bit with read_some. Closing the running
 * requests ends the connect, the handshake, the writes and read_to_end with a text of its own.
 */
#include "remote_compute/pinned_exchange.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "common/io_error.h"
#include "common/response_framing.h"
#include "common/sha256.h"
#include "common/tcp_keep_alive.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "remote_compute/state_document.h"
#include "tls_stream/connect_wait.h"
#include "tls_stream/deadline_steps.h"
#include "tls_stream/socket_bio.h"

namespace vestral::remote_compute {
namespace {

constexpr std::string_view kIncompleteBodyText = "Vestral remote response body was incomplete.";
constexpr std::string_view kNotHttpText = "Vestral remote response was not valid HTTP.";

// The handshake's certificate check: the leaf's fingerprint must equal the pin, when there is one.
struct Verifier {
    // Empty on first use: whichever certificate is presented is then accepted and its fingerprint
    // recorded in `observed`.
    std::optional<std::string> expected;
    std::mutex mutex;
    std::optional<std::string> observed;
    // Set on a pin mismatch only, which lets open tell a changed certificate from other handshake
    // failures.
    bool refused = false;
};

// OpenSSL calls this during the handshake in place of its own chain verification; 1 accepts the
// certificate and 0 ends the handshake. The decision rests on the leaf's fingerprint alone.
int verify_pinned_server_cert(X509_STORE_CTX* ctx, void* arg) {
    auto* verifier = static_cast<Verifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free once the hash is taken. A missing leaf is turned into -1 and refused like a
    // failed encoding.
    int len = leaf != nullptr ? i2d_X509(leaf, &der) : -1;
    if (len <= 0) return 0;
    std::string fingerprint = certificate_fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    std::lock_guard lock(verifier->mutex);
    if (verifier->expected && fingerprint != *verifier->expected) {
        verifier->refused = true;
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    verifier->observed = std::move(fingerprint);
    return 1;
}

// Accepts up to 253 characters in labels of 1 to 63, underscores included. "a..b" fails at its
// second dot, where the label count is still 0, while a single trailing dot, as in "host.", is
// allowed.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    for (char ch : host) {
        if (ch == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') || ++label > 63) return false;
    }
    return label != 0 || host.back() == '.';
}

int stop_fd_of(const RunningRequests* running) { return running != nullptr ? running->signal() : -1; }

// A step that failed once the requests are closed was cut off by them; one that timed out was not.
bool cut_off(const RunningRequests* running) { return running != nullptr && running->closed(); }

std::expected<UniqueFd, std::string> connect_tcp(const std::string& host, std::uint16_t port, const HostLookup& lookup,
                                                 const RunningRequests* running) {
    // The look-up counts within the connect's five seconds.
    const auto deadline = tls_stream::Clock::now() + std::chrono::seconds(5);
    constexpr std::string_view kTimedOut = "Timed out connecting to the Vestral remote server.";
    auto addresses = lookup_by(lookup, host, port, deadline, stop_fd_of(running));
    if (!addresses) {
        return std::unexpected(std::string(addresses.error() == tls_stream::Wait::Stopped ? kRequestsEndedText : kTimedOut));
    }
    if (!*addresses) return std::unexpected("Could not connect to the Vestral remote server: " + addresses->error());
    std::string last = "no address";
    // The addresses are tried in the resolver's order and share one deadline, so a slow first
    // address leaves less time for the next.
    for (const SocketAddress& a : **addresses) {
        auto fd = tls_stream::tcp_connect_by(reinterpret_cast<const sockaddr*>(&a.storage), a.length, deadline, stop_fd_of(running));
        if (fd) {
            // A paused job's request waits silently for its answer, through NATs and sleeps.
            enable_tcp_keep_alive(fd->get());
            // It stays non-blocking: a blocking TLS call would time each socket read, not the whole.
            return std::move(*fd);
        }
        // An error without an errno is the deadline passing, so no time is left for a further
        // address. Other failures, such as a refused connection, move on to the next one.
        if (!fd.error()) return std::unexpected(std::string(kTimedOut));
        if (*fd.error() == ECANCELED) return std::unexpected(std::string(kRequestsEndedText));
        // Only the last address's failure reaches the user; "no address" remains when the look-up
        // gave an empty list.
        last = IoError::from_errno(*fd.error()).to_string();
    }
    return std::unexpected("Could not connect to the Vestral remote server: " + last);
}

using tls_stream::Clock;
using tls_stream::ssl_cause;
using tls_stream::TlsRead;
using tls_stream::TlsStep;

// The whole handshake within `limit`, not each read: a server that trickles its bytes cannot
// stretch it.
std::expected<void, std::string> handshake_within(SSL* ssl, int fd, std::chrono::seconds limit, const RunningRequests* running) {
    TlsStep shaken = tls_stream::handshake_by(ssl, fd, Clock::now() + limit, stop_fd_of(running));
    switch (shaken.end) {
        case TlsStep::End::Done: return {};
        case TlsStep::End::TimedOut: return std::unexpected(std::string("Timed out during Vestral remote TLS handshake."));
        case TlsStep::End::Failed: break;
    }
    if (cut_off(running)) return std::unexpected(std::string(kRequestsEndedText));
    return std::unexpected("Vestral remote TLS handshake failed: " + shaken.cause);
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// A CR that ends no line, or a NUL, would pass into a header value the page or the upgrade reads.
bool has_stray_head_byte(std::string_view head) {
    for (std::size_t i = 0; i < head.size(); ++i) {
        // The head arrives without its closing blank line, so a CR as its very last byte has no LF
        // after it and counts as stray.
        if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) return true;
    }
    return false;
}

// One leading '+' is tolerated, so "+200" reads as 200. The bound is tested after each digit,
// which keeps the 32-bit value from overflowing: "65536" is refused at its last digit.
std::optional<std::uint16_t> parse_status(std::string_view token) {
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char ch : token) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The second token of a head's first line.
std::optional<std::uint16_t> head_status(std::string_view head) {
    std::string_view status_line = head.substr(0, head.find('\n'));
    if (status_line.ends_with('\r')) status_line.remove_suffix(1);
    std::size_t first = status_line.find_first_of(" \t");
    std::size_t start = first == std::string_view::npos ? first : status_line.find_first_not_of(" \t", first);
    std::string_view token;
    // For "HTTP/1.1 200 OK" the first blank is at 8, the token starts at 9 and the next blank is
    // at 12, giving the 3 characters "200". Without a second blank the length is huge and substr
    // cuts it to what is left. A line of one token leaves an empty one, which parse_status
    // refuses.
    if (start != std::string_view::npos) token = status_line.substr(start, status_line.find_first_of(" \t", start) - start);
    return parse_status(token);
}

// Interim heads come before the answer's own; a protocol switch is an answer in itself.
bool is_interim(std::uint16_t status) { return status >= 100 && status <= 199 && status != 101; }

// The first match wins, and the pointer leads into `headers`, so it holds only as long as they
// stay unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (equals_ignore_ascii_case(n, name)) return &v;
    }
    return nullptr;
}

// A body's framing must read one way only: Content-Length fields that all state the same plain
// decimal, or a Transfer-Encoding that is chunked alone (no other coding is decoded here), never both.
struct Framing {
    bool chunked = false;
    // With neither this nor `chunked` set, the body is whatever came before the stream ended.
    std::optional<std::uint64_t> length;
};

std::optional<Framing> framing_of(const Headers& headers) {
    Framing framing;
    std::size_t codings = 0;
    for (const auto& [name, value] : headers) {
        if (equals_ignore_ascii_case(name, "content-length")) {
            // This peer's lengths are plain digits; a sign is a second way to read the answer.
            const std::optional<std::uint64_t> length = value.starts_with('+') ? std::nullopt : parse_content_length(value);
            // The first length is compared with itself and passes; a second field must then repeat
            // it. "5" and "5" are accepted, "5" and "6" are not.
            if (!length || framing.length.value_or(*length) != *length) return std::nullopt;
            framing.length = length;
        } else if (equals_ignore_ascii_case(name, "transfer-encoding")) {
            // A comma list, whose empty elements count for nothing.
            for (std::string_view rest = value; !rest.empty();) {
                // Without a comma this is the end of the text, and the step below then empties
                // `rest`, which ends the loop.
                const std::size_t comma = std::min(rest.find(','), rest.size());
                const std::string coding = trim_ascii(rest.substr(0, comma));
                rest.remove_prefix(std::min(comma + 1, rest.size()));
                if (coding.empty()) continue;
                // The count runs across all Transfer-Encoding fields, so "chunked" stated in two
                // of them is refused just like "gzip, chunked".
                if (++codings > 1 || !equals_ignore_ascii_case(coding, "chunked")) return std::nullopt;
            }
            framing.chunked = true;
        }
    }
    // A Transfer-Encoding that is empty or holds commas only sets `chunked` without naming a
    // coding, and is refused here. The check waits for the end of the loop because Content-Length
    // may come before or after it.
    if (framing.chunked && (codings == 0 || framing.length)) return std::nullopt;
    return framing;
}

// Joins the chunks of a complete body. For a line "5", then "hello", then a line "0", the first
// pass drops the size line, appends 5 bytes and drops them with their CR LF; the second pass meets
// size 0 and returns "hello".
std::expected<std::string, std::string> decode_chunked(std::string_view raw) {
    std::string body;
    for (;;) {
        std::size_t line_end = raw.find("\r\n");
        if (line_end == std::string_view::npos) return std::unexpected(std::string(kIncompleteBodyText));
        std::string_view size_text = raw.substr(0, line_end);
        if (auto ext = size_text.find(';'); ext != std::string_view::npos) size_text = size_text.substr(0, ext);
        const std::string digits = trim_ascii(size_text);
        std::uint64_t size = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        // The whole text must be hex digits: "1A" is 26, while "5g" stops early and is refused, as
        // is an empty size. Capping the size here also keeps the `size + 2` below from wrapping
        // around.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || size > kMaxRemoteResponseBytes) {
            return std::unexpected(std::string(kNotHttpText));
        }
        raw.remove_prefix(line_end + 2);
        if (size == 0) return body;  // trailers, if any, are not needed
        // Too few bytes mean the stream was cut short, whereas other bytes where the chunk's CR LF
        // belongs mean it is no valid chunking; the two get different texts.
        if (raw.size() < size + 2) return std::unexpected(std::string(kIncompleteBodyText));
        if (raw.substr(size, 2) != "\r\n") return std::unexpected(std::string(kNotHttpText));
        body.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
    }
}

}  // namespace

// Lives on the heap so that moving a PinnedConnection leaves the verifier's address, which the TLS
// context holds, unchanged. Members are destroyed in reverse order, so `ssl` is freed while its
// socket is still open.
struct PinnedConnection::State {
    UniqueFd fd;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
    Verifier verifier;
    std::string fingerprint;
    // Borrowed: it must outlive the connection, since writes and read_to_end consult it.
    const RunningRequests* running = nullptr;
};

// Keeps the hex digits in lower case and drops the rest, so "AB:CD" becomes "abcd". Length is not
// checked, and hex letters of a label survive too: "sha256:" in front would leave "a256".
std::string normalize_fingerprint(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (std::isxdigit(static_cast<unsigned char>(ch))) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
    return out;
}

// The hash covers the whole encoded certificate, so a renewed certificate has a new fingerprint
// even with the same key. The handshake compares texts exactly, so a pin must be written the way
// sha256_hex writes it.
std::string certificate_fingerprint(std::span<const unsigned char> der) { return sha256_hex(der); }

// The special members are defined here because State must be complete where its unique_ptr can
// delete it. A moved-from connection holds no state, so it may be assigned to or destroyed but not
// used.
PinnedConnection::PinnedConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PinnedConnection::PinnedConnection(PinnedConnection&&) noexcept = default;
PinnedConnection& PinnedConnection::operator=(PinnedConnection&&) noexcept = default;
PinnedConnection::~PinnedConnection() = default;

const std::string& PinnedConnection::fingerprint() const { return state_->fingerprint; }

std::expected<PinnedConnection, std::string> PinnedConnection::open(const std::string& host, std::uint16_t port, const ServerPin& pin,
                                                                const RunningRequests* running, const HostLookup& lookup) {
    if (cut_off(running)) return std::unexpected(std::string(kRequestsEndedText));
    // A pin that cannot pin anything is no pin: only the explicit first use goes without one.
    if (pin.expected && !is_full_fingerprint(*pin.expected)) return std::unexpected(std::string(kNotConnectedText));
    const bool ip = is_ip_literal(host);
    if (!ip && !is_dns_name(host)) return std::unexpected(std::string("Remote server host is not a valid DNS name or IP address."));
    auto state = std::make_unique<State>();
    state->running = running;
    state->verifier.expected = pin.expected;
    state->ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!state->ctx || SSL_CTX_set_min_proto_version(state->ctx.get(), TLS1_2_VERSION) != 1) {
        return std::unexpected("Could not configure Vestral TLS client: " + ssl_cause());
    }
    // The pin replaces certificate-authority verification; the handshake signature is still
    // checked against the pinned certificate's key.
    SSL_CTX_set_verify(state->ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The context keeps this raw pointer and does not own the verifier.
    SSL_CTX_set_cert_verify_callback(state->ctx.get(), verify_pinned_server_cert, &state->verifier);
    // Without a session cache each connection makes a full handshake. A resumed one carries no
    // certificate, so the callback would have nothing to compare and `observed` would stay empty.
    SSL_CTX_set_session_cache_mode(state->ctx.get(), SSL_SESS_CACHE_OFF);

    auto fd = connect_tcp(host, port, lookup, running);
    if (!fd) return std::unexpected(fd.error());
    state->fd = std::move(*fd);
    state->ssl.reset(SSL_new(state->ctx.get()));
    if (!state->ssl || !tls_stream::attach_socket(state->ssl.get(), state->fd.get())) {
        return std::unexpected("Could not configure Vestral TLS client: " + ssl_cause());
    }
    // The server name extension is defined for DNS names only, so an IP literal is not sent.
    if (!ip) SSL_set_tlsext_host_name(state->ssl.get(), host.c_str());
    // The handshake has five seconds of its own after the connect's five, so open may take about
    // ten in all.
    if (auto shaken = handshake_within(state->ssl.get(), state->fd.get(), std::chrono::seconds(5), running); !shaken) {
        if (state->verifier.refused) {
            // The mismatch gets its own text instead of OpenSSL's cause. The unused entries are
            // cleared from the thread's error queue so that a later ssl_cause does not report
            // them.
            ERR_clear_error();
            return std::unexpected("Vestral remote TLS handshake failed: " + std::string(kFingerprintChangedText));
        }
        return std::unexpected(shaken.error());
    }
    {
        std::lock_guard lock(state->verifier.mutex);
        // A handshake that finished without the callback accepting a certificate leaves no
        // identity to compare or to pin, so it counts as a failure.
        if (!state->verifier.observed) return std::unexpected(std::string("Vestral remote server did not present a TLS certificate."));
        state->fingerprint = *state->verifier.observed;
    }
    return PinnedConnection(std::move(state));
}

// The text in the error pair is filled for Failed only; for TimedOut and Stopped the caller
// supplies the wording, as write_request_part does.
std::expected<void, std::pair<PinnedConnection::WriteFailure, std::string>> PinnedConnection::write(std::string_view bytes,
                                                                                                    Clock::time_point deadline) {
    // Checked first as well: a write that finds room in the socket waits for nothing.
    if (cut_off(state_->running)) return std::unexpected(std::pair{WriteFailure::Stopped, std::string()});
    TlsStep written = tls_stream::write_by(state_->ssl.get(), state_->fd.get(), bytes, deadline, stop_fd_of(state_->running));
    switch (written.end) {
        case TlsStep::End::Done: return {};
        case TlsStep::End::TimedOut: return std::unexpected(std::pair{WriteFailure::TimedOut, std::string()});
        case TlsStep::End::Failed: break;
    }
    if (cut_off(state_->running)) return std::unexpected(std::pair{WriteFailure::Stopped, std::string()});
    return std::unexpected(std::pair{WriteFailure::Failed, std::move(written.cause)});
}

std::expected<std::string, std::string> PinnedConnection::read_to_end(const ExchangeTexts& texts, std::chrono::seconds timeout,
                                                                      std::chrono::seconds reply_limit) {
    using End = TlsRead::End;
    std::string raw;
    char buffer[8192];
    // Each read waits `timeout` at most, and none waits past the reply's limit once it has begun.
    auto read_deadline = Clock::now() + timeout;
    std::optional<Clock::time_point> reply_deadline;
    for (;;) {
        TlsRead read = tls_stream::read_by(state_->ssl.get(), state_->fd.get(), buffer, sizeof buffer, read_deadline,
                                           stop_fd_of(state_->running));
        switch (read.end) {
            case End::Bytes: break;
            case End::Closed: return raw;
            case End::Dropped:
                // After a drop, the bytes in hand still go to the parser, which finds a body
                // shorter than its Content-Length or lacking its last chunk. With nothing received
                // there is no answer to judge, so the cause is reported.
                if (!raw.empty()) return raw;
                return std::unexpected(texts.read_error_prefix + ": " + read.cause);
            case End::TimedOut: return std::unexpected(texts.response_timeout);
            case End::Failed:
                if (cut_off(state_->running)) return std::unexpected(std::string(kRequestsEndedText));
                return std::unexpected(texts.read_error_prefix + ": " + read.cause);
        }
        raw.append(buffer, read.bytes);
        // Tested after the append, so `raw` exceeds the limit by at most one buffer, 8192 bytes,
        // before the reply is given up.
        if (raw.size() > kMaxRemoteResponseBytes) {
            return std::unexpected(std::string("Vestral remote response exceeded the maximum allowed size."));
        }
        const auto now = Clock::now();
        if (!reply_deadline) reply_deadline = now + reply_limit;
        // With a timeout of 30 s and a reply limit of 60 s, first bytes at 10 s set the reply's
        // end at 70 s. After more bytes at 50 s, the next read waits until 70 s, not 80 s.
        read_deadline = std::min(now + timeout, *reply_deadline);
    }
}

// The descriptor stays owned by the connection: a caller may poll it but must not close it.
int PinnedConnection::socket() const { return state_->fd.get(); }

// Counts decrypted bytes that are ready to read. They have already left the socket, so polling it
// would not report them.
bool PinnedConnection::has_buffered_bytes() const { return SSL_pending(state_->ssl.get()) > 0; }

// Wider than has_buffered_bytes: it is also true for bytes OpenSSL has taken from the socket but
// not yet processed, which need not yield any application data.
bool PinnedConnection::has_received_bytes() const { return SSL_has_pending(state_->ssl.get()) == 1; }

// A result of 0 means the stream is over, whether it was closed or dropped. Only `deadline` is
// handed to the wait here, not the stop signal of the running requests.
std::expected<std::size_t, std::string> PinnedConnection::read_some(char* out, std::size_t size, Clock::time_point deadline) {
    using End = TlsRead::End;
    TlsRead read = tls_stream::read_by(state_->ssl.get(), state_->fd.get(), out, size, deadline);
    switch (read.end) {
        case End::Bytes: return read.bytes;
        case End::Closed:
        case End::Dropped: return std::size_t{0};
        case End::TimedOut: return std::unexpected(std::string(kStreamTimedOutText));
        case End::Failed: break;
    }
    return std::unexpected(read.cause);
}

// Builds the head alone. The body is sent separately, so `content_length` must be its exact size
// in bytes.
std::expected<std::string, std::string> write_remote_http_request(const std::string& host, std::uint16_t port, std::string_view method,
                                                                  std::string_view path, std::string_view accept,
                                                                  std::uint64_t content_length,
                                                                  const std::optional<std::string>& content_type,
                                                                  const std::optional<std::string>& bearer_token,
                                                                  const Headers& extra_headers) {
    // A bare IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 8443 gives "[::1]:8443". A host that already starts with '[' is not wrapped again.
    std::string authority = host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]:" + std::to_string(port)
                                                                                          : host + ":" + std::to_string(port);
    // A line break in one of these would end its line early and start another header, so the whole
    // request is refused.
    if (has_line_break(authority) || has_line_break(path) || has_line_break(method) || (bearer_token && has_line_break(*bearer_token))) {
        return std::unexpected(std::string("Vestral remote request contains invalid header characters."));
    }
    std::string head;
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    head.append("Host: ").append(authority).append("\r\n");
    head.append("Accept: ").append(accept).append("\r\n");
    head.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
    // Asks the server to end the stream after its reply. read_to_end waits for that end, and on a
    // connection kept open it would run into its time-out instead.
    head.append("Connection: close\r\n");
    if (content_type) head.append("Content-Type: ").append(*content_type).append("\r\n");
    if (bearer_token) head.append("Authorization: Bearer ").append(*bearer_token).append("\r\n");
    for (const auto& [name, value] : extra_headers) {
        // Here the request still goes out, only without this one header.
        if (has_line_break(name) || has_line_break(value)) continue;
        head.append(name).append(": ").append(value).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

// Gives the offset from the start of `raw` to just past the answer's own head, or nothing while
// that head is incomplete. "HTTP/1.1 100 Continue" with its blank line takes 25 bytes, so the
// search for the next head goes on from 25.
std::optional<std::size_t> answer_head_end(std::string_view raw) {
    std::size_t at = 0;
    for (int interim = 0;; ++interim) {
        const std::size_t split = raw.find("\r\n\r\n", at);
        if (split == std::string_view::npos) return std::nullopt;
        const std::optional<std::uint16_t> status = head_status(raw.substr(at, split - at));
        at = split + 4;
        // An unreadable status, or one interim head too many, also ends the search.
        // parse_remote_http_response counts the same way and turns both into errors.
        if (!status || !is_interim(*status) || interim == kMaxInterimResponses) return at;
    }
}

std::expected<RemoteHttpResponse, std::string> parse_remote_http_response(std::string_view raw) {
    RemoteHttpResponse response;
    std::string_view head;
    for (int interim = 0;; ++interim) {
        const std::size_t split = raw.find("\r\n\r\n");
        if (split == std::string_view::npos) return std::unexpected(std::string(kNotHttpText));
        head = raw.substr(0, split);
        // After this `raw` starts at the next head or, once the loop ends, at the body. Headers of
        // interim heads are never collected.
        raw.remove_prefix(split + 4);
        if (!is_valid_utf8(head)) return std::unexpected(std::string("Vestral remote response header was not UTF-8."));
        if (has_stray_head_byte(head)) return std::unexpected(std::string(kNotHttpText));
        const std::optional<std::uint16_t> status = head_status(head);
        if (!status) return std::unexpected(std::string("Vestral remote response did not include a status."));
        response.status = *status;
        if (!is_interim(*status)) break;
        if (interim == kMaxInterimResponses) return std::unexpected(std::string(kNotHttpText));
    }
    // Starting behind the first LF keeps the status line out of the headers.
    std::size_t line_end = head.find('\n');
    while (line_end != std::string_view::npos) {
        std::size_t from = line_end + 1;
        line_end = head.find('\n', from);
        std::string_view line = head.substr(from, line_end == std::string_view::npos ? std::string_view::npos : line_end - from);
        std::size_t colon = line.find(':');
        // A line without a colon is passed over; `line_end` has already moved on, so the loop
        // still advances.
        if (colon == std::string_view::npos) continue;
        response.headers.emplace_back(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)));
    }
    std::string_view body = raw;
    const std::optional<Framing> framing = framing_of(response.headers);
    if (!framing) return std::unexpected(std::string(kNotHttpText));
    if (framing->chunked) {
        auto decoded = decode_chunked(body);
        if (!decoded) return std::unexpected(decoded.error());
        response.body = std::move(*decoded);
    } else if (framing->length) {
        // Bytes past the stated length are ignored, while fewer make the body incomplete.
        if (body.size() < *framing->length) return std::unexpected(std::string(kIncompleteBodyText));
        response.body = std::string(body.substr(0, *framing->length));
    } else {
        // Without framing the end of the stream is the end of the body, so `raw` must hold all
        // that was received.
        response.body = std::string(body);
    }
    return response;
}

std::expected<void, std::string> write_request_part(PinnedConnection& connection, std::string_view bytes, std::chrono::seconds timeout,
                                                    const std::string& timeout_text) {
    // The body runs at least once, so even an empty request body passes through write, which
    // checks whether the requests were closed.
    do {
        const std::string_view piece = bytes.substr(0, kRequestPieceBytes);
        bytes.remove_prefix(piece.size());
        // The time-out starts anew for each piece, so a large upload may take long as long as it
        // keeps moving.
        auto written = connection.write(piece, Clock::now() + timeout);
        if (written) continue;
        if (written.error().first == PinnedConnection::WriteFailure::TimedOut) return std::unexpected(timeout_text);
        if (written.error().first == PinnedConnection::WriteFailure::Stopped) return std::unexpected(std::string(kRequestsEndedText));
        return std::unexpected("Could not send Vestral remote request: " + written.error().second);
    } while (!bytes.empty());
    return {};
}

std::expected<RemoteHttpResponse, std::string> send_remote_request(const RemoteHttpRequest& request) {
    auto connection = PinnedConnection::open(request.host, request.port, request.pin, request.running);
    if (!connection) return std::unexpected(connection.error());
    auto head = write_remote_http_request(request.host, request.port, request.method, request.path, request.accept, request.body.size(),
                                          request.content_type, request.bearer_token, request.extra_headers);
    // This and the later early returns close the connection through its destructor.
    if (!head) return std::unexpected(head.error());
    if (auto w = write_request_part(*connection, *head, request.write_timeout, request.texts.send_timeout); !w) return std::unexpected(w.error());
    if (auto w = write_request_part(*connection, request.body, request.write_timeout, request.texts.send_timeout); !w) {
        return std::unexpected(w.error());
    }
    auto raw = connection->read_to_end(request.texts, request.response_timeout, request.reply_limit);
    if (!raw) return std::unexpected(raw.error());
    auto response = parse_remote_http_response(*raw);
    if (!response) return std::unexpected(response.error());
    // On a first use without a pin, this tells the caller which certificate answered.
    response->server_fingerprint = connection->fingerprint();
    return response;
}

std::expected<RemoteHttpReply, std::string> decode_remote_response_text(const RemoteHttpResponse& response) {
    if (!is_valid_utf8(response.body)) return std::unexpected(std::string("Vestral remote response was not UTF-8: invalid utf-8 sequence"));
    const std::string* type = find_header(response.headers, "content-type");
    // The status is passed on unjudged, and a missing Content-Type becomes an empty string.
    return RemoteHttpReply{response.status, type != nullptr ? *type : std::string(), response.body};
}

}  // namespace vestral::remote_compute
