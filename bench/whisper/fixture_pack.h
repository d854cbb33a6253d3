#pragma once
// The trained tiny Whisper checkpoint of the shared fixtures, as the benchmarks use it.
#include <filesystem>
#include <string_view>
#include <vector>

namespace bench {

// The fixture folder; empty when it is not found above the source tree.
std::filesystem::path fixture_dir();

// A sample clip of the fixture as 16 kHz mono samples; empty when it cannot be read.
std::vector<float> fixture_clip(std::string_view file);

// A checkpoint folder imported to a pack at `out` under the package id `id`; false when the import fails.
bool import_checkpoint_pack(const std::filesystem::path& source, const std::filesystem::path& out, std::string_view id);

// The checkpoint imported to a pack at `out`; false when the fixture or import fails.
bool import_fixture_pack(const std::filesystem::path& out);

}  // namespace bench
