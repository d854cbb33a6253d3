#pragma once
// Extracting a pack's ZIP archive into its staging folder. Every entry must stay inside the
// folder: a name with "..", an absolute name, a backslash or a drive letter, a symbolic link or
// any other special entry refuses the whole archive before anything of that entry is written.
// Files are created new (never through an existing path) and hold exactly the entry's bytes.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backend/catalog_files.h"

namespace vestral::kernel::backend_plugin {

// The extracted files, each at "<subdir>/<entry name>" below `pack_dir`; the error is one sentence.
std::expected<std::vector<catalog::InstalledBackendMaterializedFile>, std::string> extract_confined_archive(
    const std::filesystem::path& archive, const std::filesystem::path& pack_dir, std::string_view subdir);

}  // namespace vestral::kernel::backend_plugin
