#pragma once
// The program this process runs: the path it was started from, and a name that starts its image.
#include <expected>
#include <filesystem>

#include "common/io_error.h"

namespace vestral {

// Starts the image this process runs, also after its file was replaced or removed (an update
// installed under the running program), when no path leads to it any more.
inline constexpr char kRunningImage[] = "/proc/self/exe";

// The path the running program was started from. Once its file is replaced or removed the system
// reads it as "{path} (deleted)"; the path itself is still where the program is installed.
std::expected<std::filesystem::path, IoError> running_program_path();

}  // namespace vestral
