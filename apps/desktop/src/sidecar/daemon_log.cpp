#include "sidecar/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>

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
    return UniqueFd(open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

std::string read_daemon_log_tail(const std::optional<fs::path>& home) {
    if (!home) return {};
    auto text = read_text_file(*home / kDaemonLogFileName, kAnyFileSize);
    if (!text) return {};
    // Trailing white space only: the trimmed view ends where the visible text ends.
    std::string_view all = *text;
    std::string_view visible = trim_unicode_whitespace(all);
    std::string_view rest = visible.empty() ? std::string_view{} : all.substr(0, visible.data() - all.data() + visible.size());
    if (rest.size() <= kDaemonLogTailBytes) return std::string(rest);
    size_t start = rest.size() - kDaemonLogTailBytes;
    while (start < rest.size() && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) ++start;
    return "..." + std::string(rest.substr(start));
}

std::string redacted_daemon_log_tail(const std::optional<fs::path>& home) {
    std::string tail = read_daemon_log_tail(home);
    return tail.empty() ? tail : log_redaction::redact_log_text(tail);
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
