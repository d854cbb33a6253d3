#include "sidecar/daemon_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/file_io.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/log_redaction.h"

namespace vestral::sidecar {
namespace fs = std::filesystem;

UniqueFd open_rotated_daemon_log(const fs::path& home) {
    // The managed and the server-mode kernel share the file: one of them moves it at a time, so
    // a second finds the fresh log and keeps the moved one.
    static auto* rotation = new std::mutex;  // never destroyed: relays may outlive statics
    std::lock_guard lock(*rotation);
    const fs::path log = home / kDaemonLogFileName;
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    if (!ec && size > kDaemonLogRotationBytes) fs::rename(log, home / kDaemonLogOldFileName, ec);
    auto fd = open_regular_file_to_append(log, 0600);
    return fd ? std::move(*fd) : UniqueFd();
}

namespace {

// The log is read under the supervisor's lock, so only its end is read: a backward pass skips
// the trailing white space, then a window before the visible end is read and kept. The window
// reaches far enough back that the redaction sees a secret the tail's cut goes through, and it
// begins on a line.
constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr size_t kRedactionWindowBytes = 64 * 1024;
static_assert(kRedactionWindowBytes > kDaemonLogTailBytes);

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::optional<std::string> read_range(int fd, uint64_t from, size_t bytes) {
    std::string out(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::pread(fd, out.data() + got, bytes - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return out;
}

// The bytes in [from, to) from the first character that begins there (the whole range when it
// starts the file); nothing on a read error or when they are not UTF-8.
std::optional<std::string> read_characters(int fd, uint64_t from, uint64_t to) {
    auto text = read_range(fd, from, static_cast<size_t>(to - from));
    if (!text) return std::nullopt;
    size_t skip = 0;
    while (from > 0 && skip < text->size() && skip < 3 && is_continuation((*text)[skip])) ++skip;
    text->erase(0, skip);
    if (!is_valid_utf8(*text)) return std::nullopt;
    return text;
}

// Where the log's visible text ends (0 when it has none); nothing on a read error or when a
// piece read is not UTF-8.
std::optional<uint64_t> visible_end(int fd, uint64_t size) {
    uint64_t to = size;
    while (to > 0) {
        const uint64_t from = to > kReadChunkBytes ? to - kReadChunkBytes : 0;
        const auto piece = read_characters(fd, from, to);
        if (!piece) return std::nullopt;
        const uint64_t start = to - piece->size();
        const std::string_view visible = trim_unicode_whitespace(*piece);
        if (!visible.empty()) return start + static_cast<size_t>(visible.data() - piece->data()) + visible.size();
        to = start;
    }
    return 0;
}

struct VisibleLog {
    std::string text;  // the whole visible log, or a window at its end when `cut`
    bool cut = false;  // the visible log is longer than the tail
};

// Nothing without a home or on a read error.
std::optional<VisibleLog> visible_daemon_log(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    auto fd = open_regular_file(*home / kDaemonLogFileName);
    if (!fd) return std::nullopt;
    struct stat info{};
    if (::fstat(fd->get(), &info) != 0) return std::nullopt;
    const auto end = visible_end(fd->get(), static_cast<uint64_t>(info.st_size));
    if (!end) return std::nullopt;
    const uint64_t from = *end > kRedactionWindowBytes ? *end - kRedactionWindowBytes : 0;
    auto text = read_characters(fd->get(), from, *end);
    if (!text) return std::nullopt;
    if (from > 0) {
        const size_t line = text->find('\n');
        const size_t start = line != std::string::npos && line < text->size() - kDaemonLogTailBytes ? line + 1 : 0;
        text->erase(0, text->size() - utf8_tail(*text, text->size() - start).size());
    }
    return VisibleLog{std::move(*text), *end > kDaemonLogTailBytes};
}

}  // namespace

std::string read_daemon_log_tail(const std::optional<fs::path>& home) {
    const auto log = visible_daemon_log(home);
    if (!log) return {};
    if (!log->cut) return log->text;
    return "..." + std::string(utf8_tail(log->text, kDaemonLogTailBytes));
}

std::string redacted_daemon_log_tail(const std::optional<fs::path>& home) {
    const auto log = visible_daemon_log(home);
    if (!log || log->text.empty()) return {};
    if (!log->cut) return log_redaction::redact_log_text(log->text);
    const std::string_view rest = log->text;
    const std::string kept = log_redaction::redact_log_text(utf8_tail(rest, kDaemonLogTailBytes));
    // A cut inside a secret's name would leave its value unrecognised: the excerpt is taken, at the
    // same length, from the window redacted whole, which is the redacted tail itself when no secret
    // straddles the cut.
    const std::string whole = log_redaction::redact_log_text(rest);
    return "..." + std::string(utf8_tail(whole, kept.size()));
}

std::string flatten_line_breaks(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            out += " | ";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace vestral::sidecar
