#include "pack_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <memory>
#include <mutex>

#include "catalog/model_hosting.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/log_redaction.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/url_host.h"
#include "config/engine_config.h"
#include "pull/download_locations.h"

namespace vestral::kernel {
namespace {

namespace fs = std::filesystem;
using backend::PullError;

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Both readings of the address must name the model host: the browser's, by which the catalog's
// locations are checked, and libcurl's, which is where the token would go.
bool is_model_host_location(const std::string& url) { return https_url_fetched_domain(url) == catalog::kModelHostingHost; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// "bytes {first}-{last}/{total}": first and total ("*" gives none).
struct ContentRange {
    uint64_t first = 0;
    std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    ContentRange range;
    auto [dash, ec] = std::from_chars(value.data(), value.data() + value.size(), range.first);
    if (ec != std::errc() || dash == value.data() + value.size() || *dash != '-') return std::nullopt;
    size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        uint64_t n = 0;
        auto [end, ec2] = std::from_chars(total.data(), total.data() + total.size(), n);
        if (ec2 != std::errc() || end != total.data() + total.size()) return std::nullopt;
        range.total = n;
    }
    return range;
}

fs::path etag_path(const fs::path& staging) { return fs::path(staging).concat(".etag"); }

// Empties the staging file for a copy read from its first byte; the ETag kept for the old bytes
// goes with them, and the progress falls back to 0. False, with errno set, when the file cannot
// be emptied.
bool start_over(int fd, const fs::path& staging, Sha256& digest, uint64_t& written, const PackDownloadOptions& options) {
    if (::ftruncate(fd, 0) != 0) return false;
    ::unlink(etag_path(staging).c_str());
    digest = Sha256();
    written = 0;
    if (options.progress) options.progress(0);
    return true;
}

// One HTTP exchange appending to the staging file.
struct Exchange {
    const PackDownloadTarget* target = nullptr;
    const fs::path* staging = nullptr;
    const PackDownloadOptions* options = nullptr;
    CURL* curl = nullptr;
    int fd = -1;
    Sha256* digest = nullptr;
    uint64_t* written = nullptr;
    uint64_t asked_from = 0;  // the Range start sent, 0 for the whole file
    const std::optional<std::string>* known_etag = nullptr;

    // The headers of the last response (a redirect's are dropped when the next one starts).
    std::optional<std::string> etag;
    std::optional<std::string> content_range;
    bool body_started = false;
    long head_status = 0;      // of the answer whose head was read last
    bool head_ended = false;   // the head of an answer (not an interim one) has been read
    uint64_t late_bytes = 0;   // of header lines after such a head: fields after its body mostly
    bool read_from_start = false;  // a range was asked but the whole copy came

    enum class Stop { None, Restart, Status, UnaskedPart, Oversize, WriteFailed };
    Stop stop = Stop::None;
    long status = 0;
    int write_errno = 0;
};

// As much as libcurl lets a head hold.
constexpr uint64_t kMaxLateHeaderBytes = 300 * 1024;

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    // libcurl keeps every field that follows a body, without a bound of its own.
    if (x.head_ended) {
        x.late_bytes += line.size();
        if (x.late_bytes > kMaxLateHeaderBytes) return 0;
        // After a success only such fields follow, and they do not name the copy; after a
        // redirect, the next answer's head does.
        if (x.head_status >= 200 && x.head_status <= 299) return size * count;
    }
    if (line.starts_with("HTTP/")) {
        x.etag.reset();
        x.content_range.reset();
        x.head_ended = false;
    } else if (line == "\r\n" || line == "\n") {
        curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &x.head_status);
        x.head_ended = x.head_status >= 200;
    } else if (starts_with_ignoring_case(line, "etag:")) {
        x.etag = std::string(trimmed(line.substr(5)));
    } else if (starts_with_ignoring_case(line, "content-range:")) {
        x.content_range = std::string(trimmed(line.substr(14)));
    }
    return size * count;
}

// Decides, before the first body byte, whether the answer continues what the file holds.
bool accept_response(Exchange& x) {
    curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &x.status);
    if (x.status == 200) {
        // The whole copy (a server that ignores Range, or whose copy changed): what the file held
        // is dropped and this answer is read from its first byte.
        if (x.asked_from > 0) {
            if (!start_over(x.fd, *x.staging, *x.digest, *x.written, *x.options)) {
                x.write_errno = errno;
                x.stop = Exchange::Stop::WriteFailed;
                return false;
            }
            x.read_from_start = true;
        }
        return true;
    }
    if (x.status == 206 && x.asked_from > 0) {
        auto range = x.content_range ? parse_content_range(*x.content_range) : std::nullopt;
        bool same_copy = !x.etag || !*x.known_etag || *x.etag == **x.known_etag;
        if (range && range->first == x.asked_from && (!range->total || *range->total == x.target->size_bytes) &&
            same_copy) {
            return true;
        }
        x.stop = Exchange::Stop::Restart;
        return false;
    }
    // A range past the end of the server's copy: it is shorter than the one the bytes came from.
    if (x.status == 416 && x.asked_from > 0) {
        x.stop = Exchange::Stop::Restart;
        return false;
    }
    x.stop = x.status == 206 ? Exchange::Stop::UnaskedPart : Exchange::Stop::Status;
    return false;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (!x.body_started) {
        x.body_started = true;
        if (!accept_response(x)) return CURL_WRITEFUNC_ERROR;
        // Before the first byte lands, so a run killed midway leaves bytes a later run can continue.
        if (x.options->resumable_across_runs && x.etag) (void)write_file_atomically(etag_path(*x.staging), *x.etag);
    }
    if (*x.written + n > x.target->size_bytes) {
        x.stop = Exchange::Stop::Oversize;
        *x.written += n;
        return CURL_WRITEFUNC_ERROR;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(x.fd, data + done, n - done, static_cast<off_t>(*x.written + done));
        if (w < 0) {
            if (errno == EINTR) continue;
            x.write_errno = errno;
            x.stop = Exchange::Stop::WriteFailed;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<size_t>(w);
    }
    x.digest->update(std::string_view(data, n));
    *x.written += n;
    if (x.options->progress) x.options->progress(*x.written);
    return n;
}

int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    return x.options->control && x.options->control->load() != PullControl::Run ? 1 : 0;
}

std::string failure_detail(CURLcode rc, const Exchange& x, const char* error_text) {
    // libcurl refuses a head line past its bound as if memory ran out.
    if (rc == CURLE_OUT_OF_MEMORY && !x.body_started) return "a line of the response head is too long";
    return error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
}

// Feeds what an earlier call left in the file to the digest: one pass over the partial bytes only.
std::expected<void, PullError> hash_existing(int fd, const fs::path& staging, uint64_t length, Sha256& digest) {
    std::array<char, 65536> buffer{};
    uint64_t at = 0;
    while (at < length) {
        ssize_t r = ::pread(fd, buffer.data(), std::min<uint64_t>(buffer.size(), length - at), static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::unexpected(PullError::pack_file_io(staging, IoError::last()));
        digest.update(std::string_view(buffer.data(), static_cast<size_t>(r)));
        at += static_cast<uint64_t>(r);
    }
    return {};
}

// A disk that filled midway is told as such: neither the server nor the bytes were at fault.
PullError write_failed(const fs::path& staging, int error) {
    const PullError io = PullError::pack_file_io(staging, IoError::from_errno(error));
    return is_disk_full(error) ? PullError::disk_filled(staging.parent_path(), io.to_string()) : io;
}

std::optional<PullError> stopped_by_control(const PackDownloadOptions& options) {
    if (!options.control) return std::nullopt;
    switch (options.control->load()) {
        case PullControl::Cancel: return PullError::pull_canceled("canceled by request");
        case PullControl::Pause: return PullError::pull_paused("paused by request");
        case PullControl::Run: break;
    }
    return std::nullopt;
}

}  // namespace

void discard_staging(const fs::path& staging) {
    ::unlink(staging.c_str());
    ::unlink(etag_path(staging).c_str());
}

std::expected<void, PullError> download_pack(const PackDownloadTarget& target, const fs::path& staging,
                                             PartialDownload& partial, const PackDownloadOptions& options) {
    if (!starts_with_ignoring_case(target.url, "https://")) return std::unexpected(PullError::insecure_pack_url(target.url));
    UniqueFd fd(::open(staging.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(PullError::pack_file_io(staging, IoError::last()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(PullError::pack_file_io(staging, IoError::last()));
    uint64_t written = static_cast<uint64_t>(st.st_size);
    if (options.resumable_across_runs && !partial.etag && written > 0) {
        if (auto kept = read_file(etag_path(staging), 1024)) partial.etag = *kept;
    }
    Sha256 digest;
    // Bytes of an unknown copy, or more than the pack has, are never appended to. A whole pack's
    // worth takes no appending: its digest alone decides (a run stopped before its commit).
    const bool whole = written == target.size_bytes;
    if (written > 0 && !whole && (!partial.etag || written > target.size_bytes)) {
        if (!start_over(fd.get(), staging, digest, written, options)) {
            return std::unexpected(PullError::pack_file_io(staging, IoError::last()));
        }
    } else if (auto hashed = hash_existing(fd.get(), staging, written, digest); !hashed) {
        return std::unexpected(hashed.error());
    }
    // Where this call starts: the bytes kept count before any new one arrives.
    if (options.progress) options.progress(written);
    std::error_code ec;
    const fs::path folder = staging.parent_path();
    const auto space = fs::space(folder, ec);
    if (ec) return std::unexpected(PullError::pack_file_io(folder, IoError::from_errno(ec.value())));
    if (const uint64_t needed = target.size_bytes - written; space.available < needed) {
        return std::unexpected(PullError::insufficient_disk_space(folder, needed, space.available));
    }

    init_curl_once();
    int resumes_left = options.max_resumes;
    constexpr int kRestarts = 2;
    int restarts_left = kRestarts;
    while (written < target.size_bytes) {
        std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
        if (!curl) return std::unexpected(PullError::http_request_failed(target.url, "the HTTP client could not be created"));
        Exchange x;
        x.target = &target;
        x.staging = &staging;
        x.options = &options;
        x.curl = curl.get();
        x.fd = fd.get();
        x.digest = &digest;
        x.written = &written;
        x.asked_from = written;
        x.known_etag = &partial.etag;
        std::unique_ptr<curl_slist, ListFree> headers;
        if (written > 0) {
            curl_slist* list = curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(written) + "-").c_str());
            // If-Range takes only a strong tag; with a weak one the copy is checked by the tag the
            // answer carries, its Content-Range and the digest.
            if (list && partial.etag && !partial.etag->starts_with("W/")) {
                list = curl_slist_append(list, ("If-Range: " + *partial.etag).c_str());
            }
            headers.reset(list);
        }
        char error_text[CURL_ERROR_SIZE] = {};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A cancel, a pause or a time-out leaves a running name look-up to end on its own.
        curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
        // A server that stops sending for a minute counts as a dropped connection.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
        // Credentials given this way go to the first host only: libcurl drops them on a redirect elsewhere.
        if (options.hosting_token && is_model_host_location(target.url)) {
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
            curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, options.hosting_token->c_str());
        }
        std::string ca_file = options.ca_file ? options.ca_file->string() : std::string();
        if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
        std::unique_ptr<curl_slist, ListFree> connect_to;
        if (options.connect_to) {
            connect_to.reset(curl_slist_append(nullptr, options.connect_to->c_str()));
            curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
        }
        const CURLcode rc = curl_easy_perform(c);
        // An answer without a body is judged as one with a body is; none at all is a transport failure.
        long answered = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answered);
        if (!x.body_started && answered != 0) (void)accept_response(x);
        if (x.read_from_start) {
            partial.etag.reset();
            if (options.note) options.note(PullError::resume_restarted(target.url));
        }
        // Only an answer whose bytes the file takes names their copy; an error page's tag does not.
        if (x.etag && (x.status == 200 || x.status == 206)) partial.etag = x.etag;

        if (auto stopped = stopped_by_control(options)) return std::unexpected(*stopped);
        switch (x.stop) {
            case Exchange::Stop::Restart:
                if (restarts_left-- == 0) return std::unexpected(PullError::resume_gave_up(target.url, kRestarts));
                if (options.note) options.note(PullError::resume_restarted(target.url));
                partial.etag.reset();
                if (!start_over(fd.get(), staging, digest, written, options)) {
                    return std::unexpected(PullError::pack_file_io(staging, IoError::last()));
                }
                continue;
            case Exchange::Stop::Status:
                return std::unexpected(PullError::http_unexpected_status(target.url, static_cast<uint16_t>(x.status)));
            case Exchange::Stop::UnaskedPart:
                return std::unexpected(PullError::http_request_failed(
                    target.url, "the server answered a request for the whole file with a part of it (status 206)"));
            case Exchange::Stop::Oversize:
                discard_staging(staging);
                return std::unexpected(PullError::pack_size_mismatch(staging, target.size_bytes, written));
            case Exchange::Stop::WriteFailed: return std::unexpected(write_failed(staging, x.write_errno));
            case Exchange::Stop::None: break;
        }
        if (rc == CURLE_OK) {
            // A part that ended before the pack's end is continued from there while parts bring bytes.
            if (x.status == 206 && written < target.size_bytes && written > x.asked_from) continue;
            break;  // a complete answer; a short one fails the size check below
        }
        if (resumes_left-- == 0) {
            return std::unexpected(PullError::http_request_failed(target.url, failure_detail(rc, x, error_text)));
        }
    }

    if (written != target.size_bytes) {
        discard_staging(staging);
        return std::unexpected(PullError::pack_size_mismatch(staging, target.size_bytes, written));
    }
    const Sha256Digest finished = digest.finish();
    const std::string actual = hex_lower(finished);
    if (actual != target.sha256) {
        discard_staging(staging);
        return std::unexpected(PullError::pack_digest_mismatch(staging, target.sha256, actual));
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(PullError::pack_file_io(staging, IoError::last()));
    ::unlink(etag_path(staging).c_str());
    return {};
}

std::expected<std::vector<std::string>, PullError> configured_locations(const fs::path& home, std::string_view pull,
                                                                      const std::string& url,
                                                                      std::span<const catalog::CatalogMirror> mirrors,
                                                                      LocationRule rule) {
    auto config = config::load_engine_config(home);
    if (!config) return std::unexpected(PullError::engine_config(config::fmt_engine_config_error(config.error())));
    const pull::DownloadSourcePref& source = config->engine.download_source;
    auto locations = rule == LocationRule::ModelPack ? pull::download_locations(url, mirrors, source)
                                                     : pull::pack_file_locations(url, mirrors, source);
    if (locations.empty()) {
        return std::unexpected(PullError::invalid_pull_target(
            pull, "the pack has no download location on the pinned source '" +
                      std::string(pull::download_source_name(source.source)) + "'"));
    }
    return locations;
}

std::expected<void, PullError> download_from_locations(std::span<const std::string> locations,
                                                       const PackDownloadTarget& target, const fs::path& staging,
                                                       PartialDownload& partial, const PackDownloadOptions& options) {
    // A location refused before any request (not https) is passed over as one that cannot be
    // reached: the pack's other locations may well be sound. So is one that never continues its
    // copy, and one whose bytes are not the pack's (a mirror's error page sent as the file, a
    // stale or damaged copy): those went with the staging file, and the next location starts
    // from the first byte.
    using Kind = PullError::Kind;
    auto elsewhere = [](const PullError& e) {
        return e.kind() == Kind::HttpRequestFailed || e.kind() == Kind::HttpUnexpectedStatus ||
               e.kind() == Kind::InsecurePackUrl || e.kind() == Kind::ResumeRestarted ||
               e.kind() == Kind::PackSizeMismatch || e.kind() == Kind::PackDigestMismatch;
    };
    std::expected<void, PullError> downloaded = std::unexpected(PullError::http_request_failed("", "no download location"));
    for (size_t i = 0; i < locations.size(); ++i) {
        downloaded = download_pack({locations[i], target.size_bytes, target.sha256}, staging, partial, options);
        if (downloaded || !elsewhere(downloaded.error()) || i + 1 == locations.size()) break;
        log_redaction::write_log_line("vestral: " + downloaded.error().to_string() + "; trying the next download location");
    }
    return downloaded;
}

}  // namespace vestral::kernel
