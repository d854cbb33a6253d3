#pragma once
// The shell's small files in the home directory, replaced through "{name}.tmp" and a rename so a
// reader sees the old or the new content, never a part.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vestral::desktop_shell {

// Creates the home directory when missing. The error is the system's message with its code.
std::expected<void, std::string> replace_marker_file(const std::filesystem::path& home, std::string_view name,
                                                     std::string_view content);

// Removes the file when present; a missing file is no error.
std::expected<void, std::string> remove_marker_file(const std::filesystem::path& home, std::string_view name);

}  // namespace vestral::desktop_shell
