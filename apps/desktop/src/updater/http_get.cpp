/*
 * Performs a blocking GET through libcurl and returns the body with its content type, or a single
 * failure. http_get_response configures a handle and keeps the state of the exchange in a
 * Transfer, which the callbacks share while curl_easy_perform runs. The request hook starts the
 * wait for a head, the header callback ends it and starts the wait for the body, and the body
 * callback checks each chunk before passing it on. The progress callback enforces those waits and
 * the stop flag. A callback that stops the transfer records its reason first, and that reason
 * takes precedence over libcurl's error code.
 */
#include "updater/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/response_framing.h"

namespace vestral::desktop {

namespace {

struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    const HttpGetRequest* request = nullptr;
    CURL* curl = nullptr;
    std::string body;
    std::uint64_t received = 0;
    std::uint64_t late_bytes = 0;  // of header lines after a final head: fields after its body mostly
    bool started = false;
    bool head_ended = false;  // the head of the response (not an interim one) has been read
    long status = 0;   // of the response whose head is being read
    int interim = 0;   // 1xx responses skipped so far
    ResponseFraming framing;
    std::optional<HttpGetFailure> failure;  // why the transfer was stopped from a callback
    // The wait in progress: for a response head, then for the body.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // A view, so start_wait must be given text that outlives the wait; its callers pass literals.
    std::string_view waiting_for;
    std::chrono::milliseconds waiting_limit{0};
};

// The upper bound depends on the request: 304 is a success with accept_below_400 and a failure
// without it.
bool is_success(const HttpGetRequest& request, long status) {
    return status >= 200 && status < (request.accept_below_400 ? 400 : 300);
}

HttpGetFailure too_large(const HttpGetRequest& request) {
    return HttpGetFailure{std::nullopt,
                          fmt::format("The response from {} exceeds the limit of {} bytes", request.url, request.max_body_bytes)};
}

// The bare detail is kept beside the full message. Braced initialisers are evaluated left to
// right, so the message is formatted before `detail` is moved away.
HttpGetFailure transport_failure(const std::string& url, std::string detail) {
    return HttpGetFailure{std::nullopt, fmt::format("Request to {} failed: {}", url, detail), std::move(detail)};
}

// Replaces the wait in progress. A limit of zero means no limit and clears the old deadline, so
// that the wait for a head cannot run on into the body.
void start_wait(Transfer& t, std::chrono::milliseconds limit, std::string_view what) {
    if (limit.count() == 0) {
        t.deadline.reset();
        return;
    }
    t.deadline = std::chrono::steady_clock::now() + limit;
    t.waiting_for = what;
    t.waiting_limit = limit;
}

// Called once per request of a redirect chain, right before it is sent.
int on_request_ready(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // Each redirect gets a fresh wait, so the limit applies to one answer and not to the whole
    // chain.
    start_wait(*t, t->request->response_timeout, "response head");
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this about once a second even when no data moves, which is how a silent server is
// noticed; a stop or a missed deadline can take effect that much late. A non-zero return aborts
// the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->stop != nullptr && t->request->stop->load()) {
        t->failure = transport_failure(t->request->url, "the transfer was stopped");
        return 1;
    }
    if (!t->deadline || std::chrono::steady_clock::now() < *t->deadline) return 0;
    t->failure = transport_failure(
        t->request->url, fmt::format("the {} did not arrive within {} ms", t->waiting_for, t->waiting_limit.count()));
    return 1;
}

// Receives one complete header line at a time, with its line ending and no terminating null.
// Returning anything but the line's size aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // The library keeps every field that follows a body: they count toward the body's limit.
    if (t->head_ended) {
        // Counted apart from `received`, which must match the announced length. With a limit of
        // 1000 bytes, a body of 990 and trailing fields of 20 make 1010 and are refused.
        t->late_bytes += line.size();
        if (t->received + t->late_bytes > t->request->max_body_bytes) {
            t->failure = too_large(*t->request);
            return 0;
        }
        // After a success only such fields follow; after a redirect, the next answer's head.
        if (t->status >= 200 && t->status <= 299) return size * count;
    }
    t->framing.header_line(line);
    // Every response of a redirect chain starts again with its status line.
    if (line.starts_with("HTTP/")) {
        t->head_ended = false;
        // The status is read at the status line so that the blank line ending this head can be
        // judged by it.
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    }
    // The blank line ends a head; a bare line feed is accepted too.
    if (line == "\r\n" || line == "\n") {
        // An interim head is not the response head: its wait goes on, and a peer cannot send them for ever.
        if (t->status >= 100 && t->status <= 199) {
            // The count is not reset by a redirect, so the bound covers the whole chain.
            if (++t->interim <= kMaxInterimResponses) return size * count;
            t->failure = transport_failure(
                t->request->url, fmt::format("more than {} interim responses came before the response", kMaxInterimResponses));
            return 0;
        }
        // Only a success is held to this, since its body is the one that is kept and on_body
        // measures it against the stated length.
        if (is_success(*t->request, t->status) && !t->framing.unambiguous()) {
            t->failure = HttpGetFailure{
                std::nullopt, fmt::format("The response from {} states its length in two ways", t->request->url)};
            return 0;
        }
        // Also reached for a redirect's head; the next request's hook then replaces the wait
        // started here.
        t->head_ended = true;
        start_wait(*t, t->request->body_timeout, "body");
    }
    return size * count;
}

// Checks a chunk fully before any of it is kept or handed on. Returning less than the chunk's size
// makes libcurl stop.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::uint64_t cap = t->request->max_body_bytes;
    const std::optional<std::uint64_t> content_length = t->framing.length();
    if (!t->started) {
        t->started = true;
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        // Errors from 400 up are already ended by CURLOPT_FAILONERROR; this catches what it lets
        // through, such as a 300 without a Location.
        if (!is_success(*t->request, status)) {
            t->failure = HttpGetFailure{static_cast<int>(status), status_with_reason(static_cast<int>(status))};
            return 0;
        }
        // Refuses an oversized body before any of it is stored. It must come before the reserve
        // below, which would otherwise allocate whatever size the server announced.
        if (content_length && *content_length > cap) {
            t->failure = HttpGetFailure{std::nullopt, fmt::format("The response from {} announces {} bytes, more than the limit of {} bytes",
                                                                  t->request->url, *content_length, cap)};
            return 0;
        }
        if (!t->request->body_sink) t->body.reserve(static_cast<std::size_t>(content_length.value_or(0)));
    }
    const std::uint64_t total = t->received + n;
    // Needed even after the check of the announced length, because a chunked body announces none.
    // With a limit of 100 and 90 bytes received, a chunk of 20 is refused whole.
    if (total > cap) {
        t->failure = too_large(*t->request);
        return 0;
    }
    if (content_length && total > *content_length) {
        t->failure = HttpGetFailure{std::nullopt, fmt::format("The response from {} is longer than its announced {} bytes",
                                                              t->request->url, *content_length)};
        return 0;
    }
    t->received = total;
    // Restarting the wait with each chunk makes it bound a silence; otherwise the deadline set at
    // the end of the head bounds the entire body.
    if (t->request->body_wait_per_chunk) start_wait(*t, t->request->body_timeout, "body");
    if (t->request->on_chunk) t->request->on_chunk(t->received, content_length);
    // With a sink the body is not gathered here, so the returned body stays empty.
    if (!t->request->body_sink) {
        t->body.append(data, n);
    } else if (!t->request->body_sink(std::string_view(data, n))) {
        t->failure = transport_failure(t->request->url, "the body could not be kept");
        return 0;
    }
    return n;
}

}  // namespace

void init_http_client() {
    static std::once_flag once;
    // The global set-up must be done before the first handle is made; call_once makes concurrent
    // first callers wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns an empty handle when libcurl cannot create one, so callers must test it.
HttpTransfer new_http_transfer() {
    init_http_client();
    HttpTransfer t(curl_easy_init());
    if (!t) return t;
    // Keeps libcurl from using signals for its time-outs, which do not suit a program with several
    // threads.
    curl_easy_setopt(t.get(), CURLOPT_NOSIGNAL, 1L);
    // A cancel or a time-out leaves a running name look-up to end on its own instead of waiting.
    curl_easy_setopt(t.get(), CURLOPT_QUICK_EXIT, 1L);
    // A proxy's answer to the tunnel request is not the server's: its head would pass for the answer's.
    curl_easy_setopt(t.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    return t;
}

// The same request for callers that need no content type.
std::expected<std::string, HttpGetFailure> http_get(const HttpGetRequest& request) {
    auto response = http_get_response(request);
    if (!response) return std::unexpected(std::move(response.error()));
    return std::move(response->body);
}

std::expected<HttpGetResponse, HttpGetFailure> http_get_response(const HttpGetRequest& request) {
    HttpTransfer curl = new_http_transfer();
    if (!curl) return std::unexpected(HttpGetFailure{std::nullopt, "The HTTP client could not be created"});
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) {
        // On failure the append returns null and leaves the old list alone, so the list is
        // replaced only after the test and is freed here otherwise.
        curl_slist* next = curl_slist_append(list, h.c_str());
        if (next == nullptr) {
            curl_slist_free_all(list);
            return std::unexpected(HttpGetFailure{std::nullopt, "The HTTP client could not be created"});
        }
        list = next;
    }
    // libcurl does not copy the header list, so it has to live until the transfer is over.
    std::unique_ptr<curl_slist, ListFree> headers(list);
    Transfer t;
    t.request = &request;
    t.curl = curl.get();
    // Starts out empty, so that after a failure it shows whether libcurl wrote a message.
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string user_agent(request.user_agent);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Plain HTTP, where allowed, is for the first request only.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    // A redirect never leaves TLS.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect fails the request.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    std::string ca_file;
    if (request.ca_file) {
        ca_file = request.ca_file->string();
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    }
    // Zero leaves libcurl's own connect limit in force, unlike the response and body waits, where
    // zero means none.
    if (request.connect_timeout.count() > 0) {
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    }
    if (request.min_speed_window.count() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.min_speed));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.min_speed_window.count()));
    }
    // The waits and the stop flag work only through these two hooks. Progress calls are off by
    // default in libcurl, hence CURLOPT_NOPROGRESS set to 0.
    if (request.response_timeout.count() > 0 || request.body_timeout.count() > 0 || request.stop != nullptr) {
        curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_request_ready);
        curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    const CURLcode rc = curl_easy_perform(c);
    // Comes first because after a stop from a callback the return code tells only that a callback
    // ended the transfer.
    if (t.failure) return std::unexpected(std::move(*t.failure));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The second case is an answer that libcurl accepts but the request does not. A 304 has no
    // body, so on_body never ran to refuse it, and it is reported here as "304 Not Modified".
    if (rc == CURLE_HTTP_RETURNED_ERROR || (rc == CURLE_OK && !is_success(request, status))) {
        return std::unexpected(HttpGetFailure{static_cast<int>(status), status_with_reason(static_cast<int>(status))});
    }
    // libcurl refuses a head line past its bound as if memory ran out.
    if (rc == CURLE_OUT_OF_MEMORY && !t.head_ended) {
        return std::unexpected(transport_failure(request.url, "a line of the response head is too long"));
    }
    if (rc != CURLE_OK) {
        // The buffer's message is more specific than the general text for the code, which serves
        // when the buffer is empty.
        return std::unexpected(
            transport_failure(request.url, error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
    }
    // The text belongs to the handle, and the pointer is null when the server sent no content
    // type; the response then carries an empty one.
    char* content_type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
    return HttpGetResponse{std::move(t.body), content_type != nullptr ? content_type : ""};
}

// Gives the code with its reason from the table, whatever reason the server sent: 404 gives "404
// Not Found", and 599, which is not listed, gives "599 <unknown status code>".
std::string status_with_reason(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons) {
        if (code == status) return fmt::format("{} {}", status, reason);
    }
    return fmt::format("{} <unknown status code>", status);
}

}  // namespace vestral::desktop
