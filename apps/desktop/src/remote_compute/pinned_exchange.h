#pragma once
// One HTTP/1.1 exchange with the paired server over TLS pinned to the SHA-256 fingerprint of its
// leaf certificate. The pin is checked inside the handshake, so nothing is sent to another
// server; only an explicit first use (pairing begin) connects without one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/pairing_records.h"
#include "remote_compute/host_lookup.h"
#include "remote_compute/running_requests.h"

namespace vestral::remote_compute {

using Headers = std::vector<std::pair<std::string, std::string>>;
using desktop::RemoteHttpReply;

inline constexpr std::size_t kMaxRemoteResponseBytes = 64ull << 20;
// A request part is written in pieces of this size, each within the part's time-out.
inline constexpr std::size_t kRequestPieceBytes = 64 * 1024;
inline constexpr std::string_view kStreamTimedOutText = "timed out";
inline constexpr std::string_view kNotConnectedText = "Remote compute client is not connected.";
inline constexpr std::string_view kFingerprintChangedText = "Vestral remote server TLS fingerprint changed.";

// Keeps the ASCII hex digits of the text, lower-cased.
std::string normalize_fingerprint(std::string_view text);
std::string certificate_fingerprint(std::span<const unsigned char> der);

// The pin of a connection: first use records any certificate; a pin must be 64 hex digits.
struct ServerPin {
    static ServerPin first_use() { return ServerPin{}; }
    static ServerPin of(std::string_view fingerprint) { return ServerPin{normalize_fingerprint(fingerprint)}; }
    std::optional<std::string> expected;
};

struct ExchangeTexts {
    std::string send_timeout;
    std::string flush_timeout;
    std::string response_timeout;
    std::string read_error_prefix;
};

struct RemoteHttpRequest {
    std::string body;
    ServerPin pin;
    ExchangeTexts texts;
    std::chrono::seconds write_timeout{15};
    std::chrono::seconds response_timeout{15};
    // The whole reply from its first byte, so a peer that trickles cannot hold the request for
    // hours; a minute still carries the 64 MiB cap at about 9 Mbit/s.
    std::chrono::seconds reply_limit{60};
    std::string host;
    std::string method;
    std::string path;
    std::string accept;
    Headers extra_headers;
    std::optional<std::string> content_type;
    std::optional<std::string> bearer_token;
    std::uint16_t port = 0;
    // The requests the exit cuts this one off with; none for a request it does not.
    const RunningRequests* running = nullptr;
};

struct RemoteHttpResponse {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
    std::string server_fingerprint;
};

// An open, pinned TLS stream; one request per connection. One of `running` is cut off from its
// look-up on once those are closed: the wait of that moment ends, and nothing more is sent.
class PinnedConnection {
public:
    // The host's look-up and the TCP connect within five seconds; `lookup` is the resolver. Once
    // `running` is closed, kRequestsEndedText, for a step it cut off or a connection it refused.
    static std::expected<PinnedConnection, std::string> open(const std::string& host, std::uint16_t port, const ServerPin& pin,
                                                             const RunningRequests* running = nullptr,
                                                             const HostLookup& lookup = system_host_lookup);
    PinnedConnection(PinnedConnection&&) noexcept;
    PinnedConnection& operator=(PinnedConnection&&) noexcept;
    ~PinnedConnection();

    const std::string& fingerprint() const;
    // Stopped: cut off with its requests.
    enum class WriteFailure { TimedOut, Stopped, Failed };
    // All of `bytes` by `deadline`; the cause text on failure.
    std::expected<void, std::pair<WriteFailure, std::string>> write(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    // Reads to the end of the stream, capped at 64 MiB: each read within `timeout`, and the whole
    // reply within `reply_limit` of its first byte.
    std::expected<std::string, std::string> read_to_end(const ExchangeTexts& texts, std::chrono::seconds timeout,
                                                        std::chrono::seconds reply_limit);
    // For a long-lived stream: the socket to wait on, bytes already decrypted, any bytes received
    // and not yet read (part of a record, too), and one read of up to `size` bytes by `deadline`
    // (0: the stream ended; kStreamTimedOutText when nothing came in time, at once for a deadline
    // already past; the cause otherwise).
    int socket() const;
    bool has_buffered_bytes() const;
    bool has_received_bytes() const;
    std::expected<std::size_t, std::string> read_some(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline);

    struct State;

private:
    explicit PinnedConnection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

std::expected<std::string, std::string> write_remote_http_request(const std::string& host, std::uint16_t port, std::string_view method,
                                                                  std::string_view path, std::string_view accept,
                                                                  std::uint64_t content_length,
                                                                  const std::optional<std::string>& content_type,
                                                                  const std::optional<std::string>& bearer_token,
                                                                  const Headers& extra_headers);

// Status, headers and the body with its framing honoured: Content-Length (a short body is a
// failure), chunked coding decoded, and the end of the stream only when neither is announced.
// Framing that could be read two ways (differing lengths, another coding, both) is not HTTP.
// Up to eight interim (1xx) heads before the answer are skipped; a protocol switch is an answer.
std::expected<RemoteHttpResponse, std::string> parse_remote_http_response(std::string_view raw);
// Where the head of the answer ends, past the interim heads parse_remote_http_response skips;
// nothing while that head has not fully arrived.
std::optional<std::size_t> answer_head_end(std::string_view raw);

std::expected<RemoteHttpResponse, std::string> send_remote_request(const RemoteHttpRequest& request);
// Writes one whole part of a request, each of its pieces within `timeout`, mapping failures to
// the request's texts.
std::expected<void, std::string> write_request_part(PinnedConnection& connection, std::string_view bytes, std::chrono::seconds timeout,
                                                    const std::string& timeout_text);
std::expected<RemoteHttpReply, std::string> decode_remote_response_text(const RemoteHttpResponse& response);

}  // namespace vestral::remote_compute
