#include "sidecar/daemon_log.h"

#include "common/file_io.h"
#include "common/unicode_trim.h"
#include "log_redaction/log_redaction.h"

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

// The log without trailing white space; nothing without a home or on a read error.
std::optional<std::string> visible_daemon_log(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    auto text = read_text_file(*home / kDaemonLogFileName, kAnyFileSize);
    if (!text) return std::nullopt;
    // Trailing white space only: the trimmed view ends where the visible text ends.
    const std::string_view visible = trim_unicode_whitespace(*text);
    text->resize(visible.empty() ? 0 : static_cast<size_t>(visible.data() - text->data()) + visible.size());
    return std::move(*text);
}

// Where the last `bytes` bytes of `text` begin, moved forward onto a character.
size_t last_bytes_start(std::string_view text, size_t bytes) {
    size_t start = text.size() > bytes ? text.size() - bytes : 0;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return start;
}

}  // namespace

std::string read_daemon_log_tail(const std::optional<fs::path>& home) {
    const auto rest = visible_daemon_log(home);
    if (!rest) return {};
    if (rest->size() <= kDaemonLogTailBytes) return *rest;
    return "..." + rest->substr(last_bytes_start(*rest, kDaemonLogTailBytes));
}

std::string redacted_daemon_log_tail(const std::optional<fs::path>& home) {
    const auto rest = visible_daemon_log(home);
    if (!rest || rest->empty()) return {};
    if (rest->size() <= kDaemonLogTailBytes) return log_redaction::redact_log_text(*rest);
    const std::string kept = log_redaction::redact_log_text(
        std::string_view(*rest).substr(last_bytes_start(*rest, kDaemonLogTailBytes)));
    // A cut inside a secret's name would leave its value unrecognised: the excerpt is taken, at the
    // same length, from the log redacted whole, which is the redacted tail itself when no secret
    // straddles the cut.
    const std::string whole = log_redaction::redact_log_text(*rest);
    return "..." + whole.substr(last_bytes_start(whole, kept.size()));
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
