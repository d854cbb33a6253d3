#pragma once
// The trained tiny Whisper checkpoint of the shared fixtures, as the benchmarks use it.
#include <filesystem>

namespace bench {

// The fixture folder; empty when it is not found above the source tree.
std::filesystem::path fixture_dir();

// The checkpoint imported to a pack at `out`; false when the fixture or import fails.
bool import_fixture_pack(const std::filesystem::path& out);

}  // namespace bench
