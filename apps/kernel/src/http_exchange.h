#pragma once
// One request as the routes see it and the reply they give; the transport is the server's.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "ggml_runtime/job_cancel.h"

namespace vestral::kernel {

// Body bytes held outside the request (a mapped spool file); valid while it lives.
class SpooledBody {
public:
    virtual ~SpooledBody() = default;
    virtual std::string_view bytes() const = 0;
};

struct KernelRequest {
    std::string method;  // upper case as received
    std::string path;    // without the query
    std::string query;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    bool authenticated = false;  // set by the guard: loopback mode, or the administrator token presented
    // Set by the guard in server mode: the paired device whose token was presented.
    std::optional<std::string> paired_device;
    std::string peer_address;    // the client's IP address
    std::vector<std::pair<std::string, std::string>> headers;  // every header as received
    std::string body;                            // a small body
    std::shared_ptr<const SpooledBody> spooled;  // a large one
    std::string_view body_bytes() const { return spooled ? spooled->bytes() : std::string_view(body); }
};

struct DeferredWork;
class EventSource;

struct KernelResponse {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further reply headers
    // Set when the reply is left to the kernel's job workers: the client gets what the work
    // returns, with `headers` added.
    std::shared_ptr<DeferredWork> deferred;
    // Set when the reply is a stream of server-sent events: the status line and headers go at
    // once, then the source's events until it ends, the client leaves or the kernel stops.
    std::shared_ptr<EventSource> events;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // Never blocks: the events ready now, each a "data: ...\n\n" block (may be empty), and
    // whether the stream ends after them. Asked again at most every 150 ms.
    virtual std::string take(bool& ended) = 0;
};

// Work too long for a connection thread (media decode, recognition).
struct DeferredWork {
    // Runs on a job worker. It may read the request it came from: the server keeps that alive
    // until `run` has returned, whatever happens to the connection meanwhile.
    std::move_only_function<KernelResponse()> run;
    // Requested when the client goes away, it is canceled or the kernel shuts down; `run` then
    // ends early, and one that has not started yet returns at once without doing the work.
    ggml_runtime::JobCancelToken cancel;
};

// The first header of that name, compared without regard to ASCII case.
std::optional<std::string_view> request_header(const KernelRequest& request, std::string_view name);

// The revision If-Match names ("7", "\"7\"" or W/"7"): none when the header is absent, an
// error when it holds no whole number.
std::expected<std::optional<std::uint64_t>, std::string> if_match_revision(const KernelRequest& request);

// The refusal of a body past the limit that applies to it.
inline constexpr std::string_view kBodyTooLarge = "request body is too large";
// A body read into a JSON value tree, which holds tens of times the text, is refused past this.
inline constexpr std::size_t kJsonTreeBodyLimit = std::size_t{1} << 20;
// 413 for a body past `kJsonTreeBodyLimit`, or nothing.
std::optional<KernelResponse> json_tree_body_refusal(const KernelRequest& request);

KernelResponse json_response(unsigned status, std::string body);
// An error message is sent cut to this many bytes: messages quote request values, which may be as
// large as an upload, and one field of control characters would come back six times its size.
inline constexpr std::size_t kMaxErrorMessageBytes = 16 * 1024;
// As much of a request value as an error message that quotes it can send: a copy of more would
// be held for nothing.
inline std::string_view quotable(std::string_view value) { return value.substr(0, kMaxErrorMessageBytes); }
// As much of a UTF-8 text as a message or an event that quotes or echoes it sends, cut at a whole
// character: the text stays UTF-8.
inline std::string_view quotable_utf8(std::string_view text) { return utf8_head(text, kMaxErrorMessageBytes); }
// {"error":{"message":...}}
KernelResponse error_response(unsigned status, std::string_view message);

}  // namespace vestral::kernel
