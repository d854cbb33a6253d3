#pragma once
// The UTC timestamp that starts every desktop log line, such as 2025-03-07T09:05:03.042Z.
#include <cstdint>
#include <string>

namespace vestral::desktop_log {

// Milliseconds since the Unix epoch; instants before it are written as the epoch.
std::string format_log_timestamp(int64_t unix_millis);

}  // namespace vestral::desktop_log
