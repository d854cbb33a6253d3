#pragma once
// Stage records measure start-up progress: "stage: {component} stage={stage} t_ms={t_ms}",
// t_ms counting whole milliseconds on a monotonic clock since the process's first stage record.
#include <cstdint>
#include <string>
#include <string_view>

namespace vestral::desktop_log {

std::string format_stage_record(std::string_view component, std::string_view stage, uint64_t t_ms);

// Writes a stage record, durable. Identifiers are written as given.
void log_startup_stage(std::string_view component, std::string_view stage);

}  // namespace vestral::desktop_log
