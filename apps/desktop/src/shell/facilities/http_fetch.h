#pragma once
// One HTTP exchange of the HTTP facility, run by libcurl on the thread that calls `run`. The
// response head is reported as soon as it is in; the body then waits for its reader, holding
// at most kBufferedBodyBytes before the transfer pauses, and streams to the reader as it
// arrives. Redirections are answered as they are, never followed, so a request cannot leave
// the scope it was admitted for.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vestral::platform {

inline constexpr std::size_t kBufferedBodyBytes = 1 << 20;
inline constexpr std::string_view kRequestCancelled = "Request cancelled";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
    std::string method = "GET";
    std::string url;  // already admitted by the scope
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::uint64_t> connect_timeout_ms;
};

struct FetchHead {
    std::uint16_t status = 0;
    std::string status_text;
    std::string url;
    HeaderList headers;
};

class FetchJob {
public:
    explicit FetchJob(FetchRequest request) : request_(std::move(request)) {}

    // Performs the exchange; `on_head` is called once, with the head or the failure text.
    void run(std::function<void(std::expected<FetchHead, std::string>)> on_head);
    // Hands over what is buffered, then each chunk as it arrives; `done` once at the end.
    void read_body(std::function<void(std::string_view)> on_chunk, std::function<void(std::expected<void, std::string>)> done);
    // Stops the exchange; a head or body still to come ends with "Request cancelled".
    void cancel();

private:
    friend struct FetchCallbacks;
    bool deliver(std::string_view chunk);
    void finish(std::expected<void, std::string> outcome);

    FetchRequest request_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
    std::deque<std::string> buffered_;
    std::size_t buffered_bytes_ = 0;
    std::function<void(std::string_view)> on_chunk_;
    std::function<void(std::expected<void, std::string>)> on_done_;
    std::optional<std::expected<void, std::string>> outcome_;
};

// A URL as libcurl reads it, path left as written.
struct FetchTarget {
    std::string origin;     // "http://127.0.0.1:8080": scheme, host and port
    std::string authority;  // "127.0.0.1:8080", the Host header it gets
    std::string path;
};
// Nothing for a URL libcurl does not read, or one carrying user information.
std::optional<FetchTarget> read_fetch_target(const std::string& url);

// Methods are HTTP tokens; header names are tokens and values hold no line breaks or NULs.
bool is_http_token(std::string_view text);
bool is_header_value(std::string_view text);

// The header names a page may not set, as a browser's fetch refuses them: the shell frames the
// message and names the connection, the host and the origin itself. A Content-Length of the
// page's own would let the rest of its body reach the kernel as a second request on no route
// the page may use.
bool is_forbidden_request_header(std::string_view name);

}  // namespace vestral::platform
