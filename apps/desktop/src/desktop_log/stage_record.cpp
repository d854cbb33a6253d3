/*
 * Formats and writes stage records, timing each against a start point shared by the whole process.
 */
#include "desktop_log/stage_record.h"

#include <chrono>

#include <fmt/format.h>

#include "desktop_log/desktop_log.h"

namespace vestral::desktop_log {

std::string format_stage_record(std::string_view component, std::string_view stage, uint64_t t_ms) {
    return fmt::format("stage: {} stage={} t_ms={}", component, stage, t_ms);
}

void log_startup_stage(std::string_view component, std::string_view stage) {
    using namespace std::chrono;
    // Captured once, thread-safely, by the first record of the process.
    static const steady_clock::time_point start = steady_clock::now();
    // `start` is set before this second clock reading and the clock is monotonic, so the
    // difference is not negative and the cast to unsigned keeps its value.
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
    append_desktop_log_line(format_stage_record(component, stage, static_cast<uint64_t>(elapsed)), true);
}

}  // namespace vestral::desktop_log
