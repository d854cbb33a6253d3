#pragma once
// How saved recordings are named: "{name}-{seconds}.wav", the name of ASCII letters, digits and
// '-', the seconds the recording's start since the Unix epoch.
#include <chrono>
#include <filesystem>
#include <optional>

namespace vestral::capture {

// The start time a recording's file name gives, or none for a name that is no recording's.
std::optional<std::chrono::system_clock::time_point> resolve_recording_path(const std::filesystem::path& path);

}  // namespace vestral::capture
