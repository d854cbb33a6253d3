#pragma once
// One bounded HTTPS GET through libcurl: the body never grows past the announced
// Content-Length nor past the caller's hard cap.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/response_framing.h"

namespace vestral::desktop {

struct HttpGetRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string_view user_agent;
    std::optional<std::filesystem::path> ca_file;
    std::uint64_t max_body_bytes = 0;
    // Called for every received chunk, before it is kept, with the running total.
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> content_length)> on_chunk;
    // When set, each chunk goes here, after `on_chunk`, instead of into the response's body, which
    // stays empty; false ends the transfer as a failure.
    std::function<bool(std::string_view chunk)> body_sink;
    // Zero means no limit. The response wait runs from sending a request to the end of its
    // response head; the body wait starts anew there.
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds response_timeout{0};
    std::chrono::milliseconds body_timeout{0};
    // The body wait starts anew with each chunk: it bounds a silence, not a long body.
    bool body_wait_per_chunk = false;
    // The transfer fails once it averages under `min_speed` bytes a second for a whole
    // `min_speed_window` (zero: never), which a trickle that keeps the body wait alive cannot.
    std::uint32_t min_speed = 0;
    std::chrono::seconds min_speed_window{0};
    // A final status from 300 to 399 (a redirect that is not followed) counts as success too.
    bool accept_below_400 = false;
    // Plain HTTP is refused too, not only for redirects.
    bool https_only = false;
    // Once this reads true the transfer ends, as a failure, at its next progress call.
    const std::atomic<bool>* stop = nullptr;
};

struct HttpGetResponse {
    std::string body;
    std::string content_type;  // empty when the response names none
};

struct HttpGetFailure {
    std::optional<int> status;  // set when the server answered outside 200 to 299
    std::string text;           // "503 Service Unavailable" for a status, else the transport failure
    std::string detail;         // the transport failure alone, without the URL
};

std::expected<HttpGetResponse, HttpGetFailure> http_get_response(const HttpGetRequest& request);
// The body of http_get_response.
std::expected<std::string, HttpGetFailure> http_get(const HttpGetRequest& request);

// Sets up the HTTP client library for the process; every GET does it on its first call. Whoever
// must outlive the library's own exit-time cleanup calls this before it comes into being.
void init_http_client();

struct HttpTransferFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using HttpTransfer = std::unique_ptr<CURL, HttpTransferFree>;
// A transfer with what every outside client of the library needs: no signals, no wait for a name
// look-up still running when it ends, and no proxy tunnel head in its header callback. Null when
// the library cannot make one.
HttpTransfer new_http_transfer();

// "404 Not Found"; codes without a standard phrase show "<unknown status code>".
std::string status_with_reason(int status);

}  // namespace vestral::desktop
