#include "desktop_log/desktop_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/fd_io.h"
#include "common/file_io.h"
#include "common/unique_fd.h"
#include "config/paths.h"
#include "desktop_log/log_timestamp.h"
#include "common/log_redaction.h"

namespace vestral::desktop_log {

namespace {

std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}

void rotate_if_too_large(const std::filesystem::path& log, const std::filesystem::path& old) {
    struct stat info {};
    if (::stat(log.c_str(), &info) != 0) return;
    if (static_cast<uint64_t>(info.st_size) > kRotationThresholdBytes) ::rename(log.c_str(), old.c_str());
}

}  // namespace

int64_t system_unix_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void DesktopLogWriter::append(std::string_view message, bool durable) const {
    std::string line = format_log_timestamp(clock_());
    line += ' ';
    // A URL quoted from a setting or an error may carry a password or a key.
    line += log_redaction::redact_url_credentials(message);
    line += '\n';
    (void)write_all(STDERR_FILENO, line);

    const auto home = home_();
    if (!home) return;
    std::lock_guard lock(log_mutex());
    (void)create_dir_all(*home, kPrivateFolderMode);
    const auto log = *home / kLogFileName;
    rotate_if_too_large(log, *home / kOldLogFileName);
    // Private to the user, like the kernel's log; a file left by an older build is narrowed too.
    auto fd = open_regular_file_to_append(log, 0600);
    if (!fd) return;
    ::fchmod(fd->get(), 0600);
    if (write_all(fd->get(), line) && durable) ::fsync(fd->get());
}

const DesktopLogWriter& process_desktop_log() {
    static const DesktopLogWriter writer(&config::resolve_home_dir, &system_unix_millis);
    return writer;
}

}  // namespace vestral::desktop_log
