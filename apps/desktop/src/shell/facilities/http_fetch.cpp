/*
 * Carries out one HTTP exchange with libcurl and checks the parts a request is made of. run blocks
 * its thread for the whole transfer, reports the head through a callback and passes the body to
 * deliver, which buffers it until read_body attaches a reader. finish records the end, and the
 * reader hears of it from finish or from read_body, whichever comes second. cancel only sets a
 * flag, which stops a waiting deliver or the next progress call. The job's mutex guards the
 * buffer, reader, outcome and flag, and the reader's callbacks run while it is held, so they must
 * not call back into the job.
 */
#include "shell/facilities/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "common/text.h"

namespace vestral::platform {

namespace {

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// The transfer's view of the job, shared by libcurl's callbacks.
struct FetchCallbacks {
    FetchJob& job;
    CURL* curl;
    std::function<void(std::expected<FetchHead, std::string>)> on_head;
    FetchHead head;
    bool head_sent = false;

    void send_head() {
        // Reached from the end of the head, from the first body chunk and from the end of run; the
        // first one wins.
        if (head_sent) return;
        head_sent = true;
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        head.url = effective != nullptr ? effective : job.request_.url;
        on_head(std::move(head));
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* cb = static_cast<FetchCallbacks*>(self);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new status line (after an interim 1xx answer) starts a new head.
            cb->head = FetchHead{};
            const std::size_t code_at = line.find(' ');
            // In "HTTP/1.1 200 OK" the space is at 8, the code at 9 to 11 and the text follows
            // from 12. A line too short for three digits leaves the status at 0.
            if (code_at != std::string_view::npos && line.size() >= code_at + 4) {
                const std::string_view code = line.substr(code_at + 1, 3);
                std::uint16_t status = 0;
                for (char c : code) status = static_cast<std::uint16_t>(status * 10 + (c >= '0' && c <= '9' ? c - '0' : 0));
                cb->head.status = status;
                if (line.size() > code_at + 4) cb->head.status_text = trim(line.substr(code_at + 4));
            }
        } else if (trim(line).empty()) {
            // An empty line ends a head. One that ends an interim answer, such as 100, is passed
            // over and the final head is awaited.
            if (cb->head.status >= 200) cb->send_head();
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            cb->head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        // Any other count would make libcurl abort the transfer.
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* cb = static_cast<FetchCallbacks*>(self);
        cb->send_head();
        // Taking 0 bytes of a chunk makes libcurl fail the transfer, which is how a cancelled job
        // leaves a body under way.
        return cb->job.deliver(std::string_view(data, size * count)) ? size * count : 0;
    }

    // libcurl calls this even while no data moves, so a cancelled job also ends when the server
    // stays silent. A nonzero answer aborts.
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* cb = static_cast<FetchCallbacks*>(self);
        std::lock_guard lock(cb->job.mutex_);
        return cb->job.cancelled_ ? 1 : 0;
    }
};

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_header_value(std::string_view text) {
    // The length is given because the list holds a zero byte, at which a plain C string would end.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_forbidden_request_header(std::string_view name) {
    static constexpr std::string_view kForbidden[] = {
        "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
        "connection",     "content-length",  "cookie",  "cookie2", "date", "dnt", "expect", "host", "keep-alive",
        "origin",         "referer",         "set-cookie", "te",   "trailer", "transfer-encoding", "upgrade", "via"};
    // Header names ignore case, so "Origin" has to match "origin"; entries in the list must be
    // lower case.
    const std::string lower = to_ascii_lower(name);
    if (lower.starts_with("proxy-") || lower.starts_with("sec-")) return true;
    return std::find(std::begin(kForbidden), std::end(kForbidden), lower) != std::end(kForbidden);
}

std::optional<FetchTarget> read_fetch_target(const std::string& url) {
    CURLU* parsed = curl_url();
    std::optional<FetchTarget> target;
    // Kept as written, so "/a/../b" is judged with its dots and not as "/b".
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        char* path = nullptr;
        char* user = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_PATH, &path, 0) == CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_USER, &user, 0) == CURLUE_NO_USER) {
            const std::string authority = fmt::format("{}:{}", host, port);
            target = FetchTarget{fmt::format("{}://{}", scheme, authority), authority, path};
        }
        // Also runs when the chain above stopped early; the parts not reached are still null.
        for (char* part : {scheme, host, port, path, user}) curl_free(part);
    }
    curl_url_cleanup(parsed);
    return target;
}

bool FetchJob::deliver(std::string_view chunk) {
    std::unique_lock lock(mutex_);
    // Waiting here keeps libcurl from reading on, so an unread body holds back the server instead
    // of filling memory. The size is tested before the chunk is added, so the buffer may pass its
    // limit by one chunk.
    changed_.wait(lock, [&] { return cancelled_ || on_chunk_ || buffered_bytes_ < kBufferedBodyBytes; });
    if (cancelled_) return false;
    if (on_chunk_) {
        // Called under the lock, so a chunk cannot overtake the buffered ones that read_body is
        // still handing out.
        on_chunk_(chunk);
    } else {
        buffered_.emplace_back(chunk);
        buffered_bytes_ += chunk.size();
    }
    return true;
}

void FetchJob::finish(std::expected<void, std::string> outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    // Emptied before the call, so the reader is told once. With no reader yet, the stored outcome
    // waits for read_body.
    if (on_done_) std::exchange(on_done_, nullptr)(*outcome_);
}

void FetchJob::run(std::function<void(std::expected<FetchHead, std::string>)> on_head) {
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            // Runs under the job's lock, so the callback must not touch the job on this path.
            on_head(std::unexpected(std::string(kRequestCancelled)));
            outcome_ = std::unexpected(std::string(kRequestCancelled));
            return;
        }
    }
    CURL* curl = curl_easy_init();
    FetchCallbacks cb{*this, curl, std::move(on_head), {}, false};
    CURLU* url = curl_url();
    // The path goes out exactly as the scope judged it.
    curl_url_set(url, CURLUPART_URL, request_.url.c_str(), CURLU_PATH_AS_IS);
    curl_easy_setopt(curl, CURLOPT_CURLU, url);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // A redirect goes to the page as an answer; following it could lead to an address the scope
    // never judged.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Bypasses any proxy, also one set in the environment, so the request goes straight to its
    // host.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals, which do not suit a process with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request_.method == "HEAD") {
        // Naming HEAD as a custom method would leave libcurl waiting for a body that never comes.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request_.method != "GET" || request_.body) {
        // Setting a body turns the request into a POST, so even a GET with a body needs its method
        // named.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
    }
    if (request_.body) {
        // The size is given because the body may hold zero bytes. libcurl does not copy the data,
        // so request_ must keep it until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_.body->data());
    }
    // An empty value takes out the Expect header that libcurl may add to a request with a body,
    // and with it the wait for an interim answer.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : request_.headers) {
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (request_.connect_timeout_ms) {
        // Capped before the cast, so a huge number cannot turn negative. 0 means libcurl's own
        // default, not no wait at all.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::uint64_t>(*request_.connect_timeout_ms, LONG_MAX)));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &FetchCallbacks::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &cb);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FetchCallbacks::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &cb);
    // Progress calls are off by default, and without them on_progress would never see a cancel.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FetchCallbacks::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cb);

    const CURLcode code = curl_easy_perform(curl);
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        cancelled = cancelled_;
    }
    std::expected<void, std::string> outcome;
    // Looked at before the code, since a cancelled transfer ends with a write or callback error
    // that would hide the reason.
    if (cancelled) {
        outcome = std::unexpected(std::string(kRequestCancelled));
    } else if (code != CURLE_OK) {
        outcome = std::unexpected(fmt::format("error sending request for url ({}): {}", request_.url, curl_easy_strerror(code)));
    }
    // The head callback must be called exactly once, also on failure. This precedes the cleanup
    // because send_head asks the handle for its address.
    if (!cb.head_sent) {
        if (outcome) {
            cb.send_head();
        } else {
            cb.head_sent = true;
            cb.on_head(std::unexpected(outcome.error()));
        }
    }
    // The list and the address handle are only lent to the transfer, so they are freed after it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_url_cleanup(url);
    finish(std::move(outcome));
}

void FetchJob::read_body(std::function<void(std::string_view)> on_chunk, std::function<void(std::expected<void, std::string>)> done) {
    std::lock_guard lock(mutex_);
    // Buffered chunks go first, even when the exchange has failed since, so the reader gets what
    // did arrive before it hears of the error.
    for (const std::string& chunk : buffered_) on_chunk(chunk);
    buffered_.clear();
    buffered_bytes_ = 0;
    if (outcome_) {
        done(*outcome_);
        return;
    }
    on_chunk_ = std::move(on_chunk);
    on_done_ = std::move(done);
    // Wakes a deliver that waits on a full buffer; it now finds a reader.
    changed_.notify_all();
}

void FetchJob::cancel() {
    std::lock_guard lock(mutex_);
    // Never taken back: a job cancelled before run starts opens no connection.
    cancelled_ = true;
    changed_.notify_all();
}

}  // namespace vestral::platform
