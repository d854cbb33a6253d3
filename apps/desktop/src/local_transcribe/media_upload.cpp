/*
 * Sends one multipart POST through libcurl and collects the reply. send_media_upload fills an
 * Exchange and gives its address to the curl callbacks, which feed the file, watch for stalls,
 * gather head and body, and note why they stopped a transfer. Once curl_easy_perform returns,
 * those notes decide the failure's stage and text, since curl's own code says little about a stop
 * made by a callback. The callbacks run on the calling thread; the `ended` flag is how the
 * transfer can be stopped from outside.
 */
#include "local_transcribe/media_upload.h"

#include <curl/curl.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "common/io_error.h"
#include "common/text.h"
#include "common/utf8_lossy.h"
#include "media_grants/media_grant.h"

namespace vestral::local_transcribe {
namespace {

constexpr size_t kFileChunk = 4096;
// Bounds the connection phase only; waiting after that is bounded by on_progress.
constexpr long kConnectTimeoutMs = 10'000;

using StallClock = std::chrono::steady_clock;

// The state of one transfer. Callbacks reach it through a raw pointer, so it must stay in place
// until curl_easy_perform has returned.
struct Exchange {
    int fd = -1;
    // Granted bytes not yet read; zero marks the end of the file part.
    uint64_t file_left = 0;
    std::chrono::milliseconds stall_limit{0};
    const std::atomic<bool>* ended = nullptr;
    // This and `stalled` tell apart the two reasons for which on_progress aborts, as curl reports
    // the same code for both.
    bool cut_off = false;
    StallClock::time_point last_progress = StallClock::now();
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    std::string sent_tail;  // the last bytes of the request body on the wire
    // Set with `head_started` still false, this holds the stall clock: the kernel may then work on
    // the file for as long as it needs.
    bool request_sent = false;
    bool head_started = false;
    bool stalled = false;
    std::optional<std::string> file_error;
    UploadReplyHead head;
    // Decides whether a failed transfer counts as an unreachable kernel or as a reply that could
    // not be read.
    bool head_complete = false;
    std::optional<std::string> head_error;
    const HeadCheck* check_head = nullptr;
    std::string body;
};

// The granted length and no more: bytes past it, or a file that now ends early, are not the
// granted file.
size_t read_file_chunk(char* buffer, size_t size, size_t nitems, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    // With enough room in the buffer and full reads, a grant of 10000 bytes goes out as 4096, 4096
    // and 1808; the next call finds nothing left and returns 0, which ends the part.
    size_t want = static_cast<size_t>(std::min<uint64_t>({size * nitems, kFileChunk, ex->file_left}));
    if (want == 0) return 0;
    for (;;) {
        ssize_t n = ::read(ex->fd, buffer, want);
        if (n > 0) {
            ex->file_left -= static_cast<uint64_t>(n);
            return static_cast<size_t>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        // `want` is not zero here, so a read of 0 means the file ended before its granted length.
        // Returning 0 would pass the short file off as complete; the abort code fails the transfer
        // instead.
        ex->file_error = n == 0 ? std::string(media_grants::kChangedAfterGrantText) : IoError::last().to_string();
        return CURL_READFUNC_ABORT;
    }
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The chunked body ends with the empty chunk: once it is on the wire the request is sent.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* arg) {
    constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
    // Other kinds of debug data return before `arg` is touched. Only outgoing body bytes can hold
    // the end marker.
    if (type != CURLINFO_DATA_OUT) return 0;
    auto* ex = static_cast<Exchange*>(arg);
    // The marker may be split over two calls, such as "\r\n0" and then "\r\n\r\n", so the last 7
    // bytes are carried over and compared as a whole.
    ex->sent_tail.append(data, size);
    if (ex->sent_tail.size() > kLastChunk.size()) ex->sent_tail.erase(0, ex->sent_tail.size() - kLastChunk.size());
    if (ex->sent_tail == kLastChunk) ex->request_sent = true;
    return 0;
}

// Ends the exchange once it is ended from outside, or once no byte went out or came in for the
// limit, except while the kernel holds a whole request and has not begun its reply.
int on_progress(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(arg);
    // Tested before the stall rule, so a raised flag also ends the wait for a reply, during which
    // the stall clock is held. A nonzero return makes curl abort.
    if (ex->ended != nullptr && ex->ended->load()) {
        ex->cut_off = true;
        return 1;
    }
    const auto now = StallClock::now();
    // Waiting for the reply keeps renewing the clock, so the full limit is available again once
    // the reply begins.
    if (ulnow != ex->uploaded || dlnow != ex->downloaded || (ex->request_sent && !ex->head_started)) {
        ex->uploaded = ulnow;
        ex->downloaded = dlnow;
        ex->last_progress = now;
        return 0;
    }
    // With a limit of 30000 ms, 29999 ms of silence go on and 30000 ms end the transfer. Curl
    // calls this about once a second when idle, so the end can come slightly later.
    if (now - ex->last_progress < ex->stall_limit) return 0;
    ex->stalled = true;
    return 1;
}

// Curl passes one complete header line per call. Returning anything but the line's length makes it
// stop the transfer.
size_t on_header(char* data, size_t size, size_t nitems, void* arg) {
    auto* ex = static_cast<Exchange*>(arg);
    size_t total = size * nitems;
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
        ex->head_started = true;
        // A new status line (after an interim 1xx reply) starts a new head.
        ex->head = UploadReplyHead{};
        auto space = line.find(' ');
        unsigned status = 0;
        if (space != std::string_view::npos) {
            // "HTTP/1.1 200 OK" gives 200, and a line without digits gives 0. The loop stops above
            // 65535, so `status` cannot overflow: "70000" is cut to 65535 below.
            for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
                if (status > 65535) break;
            }
        }
        ex->head.status = static_cast<uint16_t>(std::min(status, 65535u));
        return total;
    }
    if (line == "\r\n" || line == "\n") {
        // The blank line after an interim 1xx head does not complete the reply. The caller's check
        // therefore sees the final head, and a refusal stops the transfer with its reason kept in
        // `head_error`.
        if (ex->head.status >= 200) {
            ex->head_complete = true;
            if (auto checked = (*ex->check_head)(ex->head); !checked) {
                ex->head_error = checked.error();
                return 0;
            }
        }
        return total;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        // Repeated names are kept in order of arrival, which lets find_header return the first.
        ex->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    }
    return total;
}

// Bytes are stored undecoded, because a character of several bytes may be split between two calls.
size_t on_body(char* data, size_t size, size_t nitems, void* arg) {
    static_cast<Exchange*>(arg)->body.append(data, size * nitems);
    return size * nitems;
}

// A line break inside a value would begin a header line of its own. Tab and bytes above 127 are
// allowed.
bool is_valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; });
}

// One deleter serves all three handle types; the pointer's type selects the overload.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::unexpected<UploadFailure> failure(UploadFailure::Stage stage, std::string message) {
    return std::unexpected(UploadFailure{stage, std::move(message)});
}

// Reads the label from a content type: text/plain; charset="ISO-8859-1" gives "iso-8859-1",
// without quotes and in lower case. A parameter with nothing after "charset=" is passed over.
std::optional<std::string> charset_of(std::string_view content_type) {
    size_t pos = 0;
    while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
        std::string_view param = trim_ows(content_type.substr(pos + 1));
        auto end = param.find(';');
        param = trim_ows(param.substr(0, end));
        // Steps past the semicolon just found; otherwise the next search would find it again
        // without end.
        ++pos;
        if (param.size() > 8 && equals_ignore_ascii_case(param.substr(0, 8), "charset=")) {
            std::string_view value = param.substr(8);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return to_ascii_lower(value);
        }
    }
    return std::nullopt;
}

}  // namespace

// The returned view points into `headers` and is valid only while that list is unchanged.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equals_ignore_ascii_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

// Tab counts as visible here, and an empty value passes.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    auto charset = charset_of(content_type);
    if (!charset || *charset == "utf-8" || *charset == "utf8") return utf8_lossy(bytes);
    iconv_t cd = iconv_open("UTF-8", charset->c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);  // unknown labels read as UTF-8
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer;
        size_t dst_left = sizeof buffer;
        // iconv moves `in` and `in_left` past what it converted, and the output is kept even when
        // it reports an error, so text before a bad byte is not lost.
        size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        // E2BIG only means that the output buffer is full, and the loop goes on. Any other error
        // puts in U+FFFD and skips one byte, which also ensures that the loop ends.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            ++in;
            --in_left;
        }
    }
    iconv_close(cd);
    return out;
}

std::expected<UploadReply, UploadFailure> send_media_upload(MediaUpload upload, const BeforeDispatch& before_dispatch,
                                                            const HeadCheck& check_head) {
    using Stage = UploadFailure::Stage;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return failure(Stage::Client, "the HTTP client could not be created");
    CURL* c = curl.get();

    Exchange ex;
    // `upload` is held by value until the return, so the borrowed descriptor and the flag pointer
    // stay valid for the transfer.
    ex.fd = upload.file.get();
    ex.file_left = upload.file_size;
    ex.check_head = &check_head;
    ex.stall_limit = upload.stall_limit;
    ex.ended = upload.ended.get();

    // Backslash escapes read back as the very name; percent escapes would not, as a name may
    // hold "%22" itself. A line break cannot stand in a header and is dropped.
    curl_easy_setopt(c, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    std::string file_name = upload.file_name;
    std::erase_if(file_name, [](char ch) { return ch == '\r' || ch == '\n'; });
    std::unique_ptr<curl_mime, CurlDeleter> mime(curl_mime_init(c));
    curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
    // The size -1 means unknown and makes curl send a chunked body, whose closing chunk on_debug
    // waits for. With a known length that marker would not appear, and the stall clock would run
    // while the kernel works. No seek or free callback is given: the descriptor still belongs to
    // `upload`.
    if (!part || curl_mime_name(part, upload.file_field.c_str()) != CURLE_OK ||
        curl_mime_filename(part, file_name.c_str()) != CURLE_OK ||
        curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
        curl_mime_data_cb(part, -1, read_file_chunk, nullptr, nullptr, &ex) != CURLE_OK) {
        return failure(Stage::FilePart, "the file part could not be built");
    }
    for (const auto& [name, value] : upload.fields) {
        curl_mimepart* field = curl_mime_addpart(mime.get());
        // curl_mime_data copies the value and gets its length, so a zero byte does not cut it
        // short.
        if (!field || curl_mime_name(field, name.c_str()) != CURLE_OK ||
            curl_mime_data(field, value.data(), value.size()) != CURLE_OK) {
            return failure(Stage::FilePart, "the form field " + name + " could not be built");
        }
    }

    // Every header is checked before the list is built, so a refusal leaves nothing to free.
    for (const auto& [name, value] : upload.headers) {
        if (!is_valid_header_value(value)) return failure(Stage::Reach, "invalid value for the header " + name);
    }
    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : upload.headers) {
        // The list keeps its own copy of the string, so the temporary may go.
        raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
    }
    // No 100-continue round trip: the kernel reads the body straight away.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, CurlDeleter> headers(raw_headers);

    curl_easy_setopt(c, CURLOPT_URL, upload.url.c_str());
    // on_debug depends on chunked coding, which HTTP/2 does not have.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Matches every host, so a proxy named in the environment is not used for the kernel.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // A redirect comes back as an ordinary 3xx reply, and the file is not sent on to another
    // address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    // Curl leaves the progress callback off by default; without this line neither the stall limit
    // nor the `ended` flag would be watched.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    // The wire's own bytes reach only a debug callback: it tells when the request is all sent.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    // Also takes the verbose output, which would otherwise go to stderr.
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &ex);

    // Placed directly before the transfer to leave little time for the kernel to change after the
    // check. On a refusal no connection has been opened yet.
    if (auto ready = before_dispatch(); !ready) return failure(Stage::Refused, ready.error());

    CURLcode rc = curl_easy_perform(c);
    // Comes before `rc`, because a refused head also makes curl report an error, and that would
    // hide the real reason.
    if (ex.head_error) return failure(Stage::Refused, *ex.head_error);
    if (rc != CURLE_OK) {
        std::string message = curl_easy_strerror(rc);
        if (ex.cut_off) {
            message = kUploadEndedText;
        } else if (ex.stalled) {
            // Rounds up to whole seconds: 30000 ms gives 30 and 1500 ms gives 2.
            message = fmt::format("the upload made no progress for {} s", (ex.stall_limit.count() + 999) / 1000);
        }
        if (ex.file_error) message += ": " + *ex.file_error;
        return failure(ex.head_complete ? Stage::Read : Stage::Reach, std::move(message));
    }
    UploadReply reply{std::move(ex.head), {}};
    // The head has already been moved, so the lookup goes through `reply`; the view it returns
    // stays valid while the body is decoded.
    auto content_type = find_header(reply.head.headers, "content-type");
    reply.body = decode_body_text(ex.body, content_type.value_or(""));
    return reply;
}

}  // namespace vestral::local_transcribe
