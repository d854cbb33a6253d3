#pragma once
// Media files that sox and ffmpeg write, made once per run for every test process that asks:
// ctest starts each test in a process of its own, and four hours of FLAC take seconds to encode.
#include <filesystem>
#include <string_view>

namespace vestral::kernel::testing {

// The folder the shell commands `commands` write into (they run inside it), made once for each
// text of the commands and shared read-only; empty when a command failed.
std::filesystem::path media_made_once(std::string_view prefix, std::string_view commands);

// silent4h.flac: four hours of 16 kHz mono silence (2.7 MB), in a shared read-only folder.
std::filesystem::path four_hours_of_silence();

}  // namespace vestral::kernel::testing
