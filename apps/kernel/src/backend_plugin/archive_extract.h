#pragma once
// Extracting a pack's ZIP archive into its staging folder. Every entry must stay inside the
// folder: a name with "..", an absolute name, a backslash or a drive letter, a symbolic link or
// any other special entry refuses the whole archive before anything of that entry is written.
// Files are created new (never through an existing path) and hold exactly the entry's bytes.
// An archive with too many entries or too many bytes for the install folder is refused before
// the entry past the bound is written, so no archive grows the install past those bounds (a
// disk smaller than them can still fill, which fails the write and says so).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/catalog_files.h"
#include "backend_plugin/hashed_copy.h"

namespace vestral::kernel::backend_plugin {

// Far beyond any vendor runtime's tree (a ROCm library folder holds some thousands of files and a
// few GiB).
struct ArchiveLimits {
    uint64_t max_entries = uint64_t{1} << 18;
    uint64_t max_bytes = uint64_t{1} << 36;  // the sum of the entries' sizes
};

// The extracted files, each at "<subdir>/<entry name>" below `pack_dir`; the error is one sentence.
std::expected<std::vector<catalog::InstalledBackendMaterializedFile>, PackWriteFailure> extract_confined_archive(
    const std::filesystem::path& archive, const std::filesystem::path& pack_dir, std::string_view subdir,
    const ArchiveLimits& limits = {});

}  // namespace vestral::kernel::backend_plugin
