/*
 * Sends one POST through libcurl and turns the outcome into a reply or a fixed error.
 * post_to_provider sets up the transfer and perform_watching drives it, while the header and body
 * callbacks record what arrives in one Exchange on the caller's stack. A callback stops the
 * transfer by returning a short count, which curl reports merely as a write error. The reasons
 * kept in the Exchange are therefore read before curl's own result code.
 */
#include "text_providers/provider_http.h"

#include <curl/curl.h>

#include <memory>

#include "common/response_framing.h"
#include "common/text.h"
#include "updater/http_get.h"

namespace vestral::text_providers {

namespace {

struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Curl holds a raw pointer to this for both callbacks, so it must stay in place until the transfer
// has ended.
struct Exchange {
    const CancelSignal* signal = nullptr;
    CURL* curl = nullptr;
    int status = 0;
    std::optional<std::string> retry_after;
    std::string body;
    int interim = 0;           // 1xx answers skipped so far
    ResponseFraming framing;
    bool status_only = false;  // the answer is not a success: its body is not read
    bool head_ended = false;   // the success's head is over: later lines are fields after the body
    std::uint64_t trailer_bytes = 0;
    bool cancelled = false;
    // Set by a callback just before it returns 0, to keep the reason that curl's write error would
    // hide.
    std::optional<TextProviderError> failure;
};

bool success(int status) { return status >= 200 && status <= 299; }
bool interim(int status) { return status >= 100 && status <= 199; }

TextProviderError too_large_error() { return provider_error("response_too_large", "The text provider response is too large."); }

// The returned view points into the caller's line, so it must be copied to be kept. Only the line
// ending is cut: "Retry-After: 5" yields " 5" with its leading blank.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !equals_ignore_ascii_case(line.substr(0, colon), name)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    return value;
}

// Curl calls this once per header line, including the status line and the blank line that ends a
// head. Returning anything but the full size aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    // Fields after a chunked body are not the head; the library keeps them all, so they count
    // toward the answer's size.
    if (x->head_ended) {
        x->trailer_bytes += line.size();
        if (x->body.size() + x->trailer_bytes > kMaxReplyBytes) {
            x->failure = too_large_error();
            return 0;
        }
        return size * count;
    }
    x->framing.header_line(line);
    if (line.starts_with("HTTP/")) {
        // Each status line opens a new head, so a value from an interim answer must not carry over
        // into the final one.
        x->retry_after.reset();
        long status = 0;
        curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
        x->status = static_cast<int>(status);
    } else if (line == "\r\n" || line == "\n") {
        // An interim answer's head ends; the final answer follows it on the same exchange.
        if (interim(x->status)) {
            // Counting before comparing lets exactly kMaxInterimResponses interim answers through;
            // the next one fails the exchange.
            if (++x->interim <= kMaxInterimResponses) return size * count;
            x->failure = transport_error(false);
            return 0;
        }
        // Stopping here skips the body but keeps the status and Retry-After, since the whole head
        // has been read. post_to_provider accepts the resulting write error because status_only is
        // set.
        if (!success(x->status)) {
            x->status_only = true;
            return 0;
        }
        // A body whose end reads two ways is no answer.
        if (!x->framing.unambiguous()) {
            x->failure = transport_error(false);
            return 0;
        }
        // A declared length above the limit is refused before any body arrives; exactly 524288
        // still passes. on_body counts as well, because an answer need not declare a length.
        if (x->framing.length() && *x->framing.length() > kMaxReplyBytes) {
            x->failure = too_large_error();
            return 0;
        }
        x->head_ended = true;
    } else if (const auto v = header_value(line, "retry-after")) {
        x->retry_after = std::string(*v);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    // Tested before appending, so the stored body never grows past the limit.
    if (x->body.size() + n > kMaxReplyBytes) {
        x->failure = too_large_error();
        return 0;
    }
    x->body.append(data, n);
    return n;
}

struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer, looking at the signal at least every 50 ms; a cancel drops the exchange.
CURLcode perform_watching(CURL* easy, Exchange& x) {
    // The multi interface hands control back between steps, which leaves room to look at the
    // cancel signal; a plain easy perform would block until the end.
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (int running = 1; running > 0;) {
        // Looked at before the first step too, so a request cancelled by then sends nothing. The
        // result stays CURLE_OK on this path, so the caller must check x.cancelled first.
        if (x.signal->cancelled()) {
            x.cancelled = true;
            break;
        }
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        // The transfer's own result arrives only as a message; curl_multi_perform reports just the
        // health of the multi handle.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        // Returns early when a socket is ready, so 50 ms bounds the delay of a cancel, not the
        // pace of the transfer.
        if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    // The easy handle belongs to the caller and must be detached before the multi handle is
    // cleaned up on return.
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

std::string resolve_entry(const std::string& host, std::uint16_t port, const std::vector<IpAddress>& addresses) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i != 0) entry += ",";
        entry += addresses[i].family == AF_INET6 ? "[" + addresses[i].text() + "]" : addresses[i].text();
    }
    return entry;
}

}  // namespace

// Any final status counts as a reply, including 3xx, 4xx and 5xx, with an empty body outside 200
// to 299; errors are left for exchanges that gave no usable answer.
Outcome<ProviderReply> post_to_provider(const ProviderPost& post, const CancelSignal& signal) {
    if (signal.cancelled()) return std::unexpected(cancelled_error());
    desktop::HttpTransfer curl = desktop::new_http_transfer();
    if (!curl) return std::unexpected(transport_error(false));
    curl_slist* list = nullptr;
    // A body is sent at once, never after a "100 Continue".
    std::vector<std::string> headers = post.headers;
    headers.emplace_back("Expect:");
    for (const std::string& h : headers) {
        curl_slist* next = curl_slist_append(list, h.c_str());
        // A failed append leaves the earlier list untouched and still owned here, so it has to be
        // freed by hand; header_list takes over only after the loop.
        if (next == nullptr) {
            curl_slist_free_all(list);
            return std::unexpected(transport_error(false));
        }
        list = next;
    }
    std::unique_ptr<curl_slist, ListFree> header_list(list);
    std::unique_ptr<curl_slist, ListFree> resolve;
    CURL* c = curl.get();
    Exchange x;
    x.signal = &signal;
    x.curl = c;
    curl_easy_setopt(c, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so post.body must not change during the transfer.
    // The explicit size below lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect could lead to a host whose addresses were not checked, so a 3xx comes back as a
    // plain status.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kProviderUserAgent.data());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(post.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(post.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    std::string ca_file;
    if (post.ca_file) {
        ca_file = post.ca_file->string();
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    }
    // Without this entry curl would resolve the name itself and might connect to an address other
    // than the checked ones. Curl matches entries by host and port, so both are read from the very
    // URL being sent.
    if (post.pinned) {
        std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
        char* host = nullptr;
        char* port = nullptr;
        if (!url || curl_url_set(url.get(), CURLUPART_URL, post.url.c_str(), 0) != CURLUE_OK ||
            curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
            curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
            // The port is the last part read, so on failure only the host can have been allocated;
            // curl_free accepts null.
            curl_free(host);
            return std::unexpected(invalid_endpoint_error());
        }
        const std::string entry =
            resolve_entry(host, static_cast<std::uint16_t>(std::stoi(port)), *post.pinned);
        curl_free(host);
        curl_free(port);
        resolve.reset(curl_slist_append(nullptr, entry.c_str()));
        if (!resolve) return std::unexpected(invalid_endpoint_error());
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    }
    // An empty proxy name turns off configured and environment proxies alike.
    if (post.direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
    const CURLcode rc = perform_watching(c, x);
    if (x.cancelled) return std::unexpected(cancelled_error());
    // Comes before the result code, which would turn an oversized reply into a general transport
    // error.
    if (x.failure) return std::unexpected(std::move(*x.failure));
    // A 429, for example, ends with CURLE_WRITE_ERROR and status_only set, and so goes on to
    // become a reply.
    if (rc != CURLE_OK && !(x.status_only && rc == CURLE_WRITE_ERROR)) {
        return std::unexpected(transport_error(rc == CURLE_OPERATION_TIMEDOUT));
    }
    return ProviderReply{x.status, std::move(x.retry_after), std::move(x.body)};
}

}  // namespace vestral::text_providers
