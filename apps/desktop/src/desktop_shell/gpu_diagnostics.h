#pragma once
// GPU diagnostics: the newest GPU provider events of desktop.log.old and desktop.log, with a few
// facts about the application, as one pretty-printed JSON report. Only whitelisted keys with
// well-formed values are carried over.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace vestral::desktop_shell {

inline constexpr uint64_t kGpuDiagnosticsTailBytes = 524'288;  // read from the end of each file
inline constexpr size_t kGpuDiagnosticsMaxEvents = 256;

// The event of one log line "{timestamp} gpu-provider: {json}", or nothing when the line is not one.
std::optional<json::Value> parse_gpu_provider_line(std::string_view line);

// The report for the logs in `home`; the error is the command's text.
std::expected<std::string, std::string> collect_gpu_diagnostics_in(const std::filesystem::path& home);

}  // namespace vestral::desktop_shell

namespace vestral::commands {

// Errors: "Could not locate GPU diagnostics.", "Could not read GPU diagnostics.".
std::expected<std::string, std::string> collect_gpu_diagnostics();

}  // namespace vestral::commands
