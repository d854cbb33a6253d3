#pragma once
// desktop.log in the home directory: the one diagnostic log of the desktop application. Every
// line is "{UTC timestamp} {message}\n", also copied to standard error. Logging never fails
// towards its caller; a line that cannot be written is lost.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace vestral::desktop_log {

inline constexpr std::string_view kLogFileName = "desktop.log";
inline constexpr std::string_view kOldLogFileName = "desktop.log.old";
// A log strictly larger than this is moved to desktop.log.old before the next line.
inline constexpr uint64_t kRotationThresholdBytes = 5'242'880;

// The system clock in milliseconds since the Unix epoch (negative before it).
int64_t system_unix_millis();

class DesktopLogWriter {
public:
    using HomeLookup = std::function<std::optional<std::filesystem::path>()>;
    using Clock = std::function<int64_t()>;

    DesktopLogWriter(HomeLookup home, Clock clock) : home_(std::move(home)), clock_(std::move(clock)) {}

    // Appends one line; `durable` flushes it to the disk. All writers of the process share one
    // lock, so lines never interleave and rotation never races an append.
    void append(std::string_view message, bool durable) const;

private:
    HomeLookup home_;
    Clock clock_;
};

// The process's writer: resolve_home_dir and the system clock.
const DesktopLogWriter& process_desktop_log();

inline void append_desktop_log_line(std::string_view message, bool durable) {
    process_desktop_log().append(message, durable);
}

}  // namespace vestral::desktop_log
