#include "sidecar/daemon_log.h"

#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/log_redaction.h"

namespace vestral::sidecar {
namespace fs = std::filesystem;

UniqueFd open_daemon_log_for_spawn(const fs::path& home) {
    const fs::path log = home / kDaemonLogFileName;
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    if (!ec && size > kDaemonLogRotationBytes) fs::rename(log, home / kDaemonLogOldFileName, ec);
    auto fd = open_regular_file_to_append(log, 0600);
    return fd ? std::move(*fd) : UniqueFd();
}

namespace {

// The log grows for as long as the kernel runs and is read under the supervisor's lock, so it is
// read in pieces: one pass checks that all of it is UTF-8 and finds where its visible text ends,
// and only a window before that end is kept. The window reaches far enough back that the
// redaction sees a secret the tail's cut goes through, and it begins on a line.
constexpr size_t kReadChunkBytes = 64 * 1024;
constexpr size_t kRedactionWindowBytes = 64 * 1024;
static_assert(kRedactionWindowBytes > kDaemonLogTailBytes);

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the text without a character its end cuts through.
size_t whole_characters(std::string_view text) {
    size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 4 && is_continuation(text[lead - 1])) --lead;
    if (lead == 0) return text.size();
    const auto c = static_cast<unsigned char>(text[lead - 1]);
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return text.size() - (lead - 1) < length ? lead - 1 : text.size();
}

// Where the log's visible text ends; nothing on a read error or when it is not all UTF-8.
std::optional<uint64_t> visible_end(int fd) {
    std::string piece;
    uint64_t offset = 0, end = 0;
    for (;;) {
        const size_t carried = piece.size();
        piece.resize(carried + kReadChunkBytes);
        const ssize_t n = ::read(fd, piece.data() + carried, kReadChunkBytes);
        if (n < 0 && errno == EINTR) {
            piece.resize(carried);
            continue;
        }
        if (n < 0) return std::nullopt;
        piece.resize(carried + static_cast<size_t>(n));
        const size_t whole = n == 0 ? piece.size() : whole_characters(piece);
        const std::string_view text(piece.data(), whole);
        if (!is_valid_utf8(text)) return std::nullopt;
        // Trailing white space only: the trimmed view ends where the visible text ends.
        const std::string_view visible = trim_unicode_whitespace(text);
        if (!visible.empty()) end = offset + static_cast<size_t>(visible.data() - text.data()) + visible.size();
        if (n == 0) return end;
        offset += whole;
        piece.erase(0, whole);
    }
}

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

struct VisibleLog {
    std::string text;  // the whole visible log, or a window at its end when `cut`
    bool cut = false;  // the visible log is longer than the tail
};

// Nothing without a home or on a read error.
std::optional<VisibleLog> visible_daemon_log(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    auto fd = open_regular_file(*home / kDaemonLogFileName);
    if (!fd) return std::nullopt;
    const auto end = visible_end(fd->get());
    if (!end) return std::nullopt;
    const uint64_t from = *end > kRedactionWindowBytes ? *end - kRedactionWindowBytes : 0;
    auto text = read_range(fd->get(), from, static_cast<size_t>(*end - from));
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
