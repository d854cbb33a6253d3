#pragma once
// Moving the local model store to another folder. The store's own files are copied into the new
// folder first (a hard link where the file system allows it, else a copy whose size is checked),
// the configuration is written, and only then are the old copies removed; any failure removes
// what was placed in the new folder, so packs are never split between two folders. Nothing else
// in either folder is touched but the staging files a move killed there left behind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media_grants/picked_folders.h"
#include "records/daemon_records.h"
#include "sidecar/sidecar_host.h"

namespace vestral::sidecar {

struct MigrationProgress {
    uint32_t files_done = 0;
    uint32_t files_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
};

std::expected<void, std::string> check_directory_writable(const std::filesystem::path& folder);
// Places `from` at `to`: a hard link, or a size-checked copy renamed into place; `from` stays.
std::expected<void, std::string> place_copy_for_migration(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

// Whether the store may move into `target`: a folder that does not exist yet, an empty one, or
// a model store already; anything else is refused and nothing is created or moved.
std::expected<void, std::string> check_migration_target(const std::filesystem::path& target);

// Copies every file of the store, marks the new folder as a store, then `commit` (the
// configuration write), then removes the originals. Returns the number of files moved.
std::expected<uint32_t, std::string> migrate_models_dir(const std::filesystem::path& current,
                                                        const std::filesystem::path& target,
                                                        const std::function<void(const MigrationProgress&)>& progress,
                                                        const std::function<std::expected<void, std::string>()>& commit);

std::expected<std::string, std::string> daemon_models_dir();
// `new_dir` must be a folder the user picked in the dialog of `window`; the pick is used up.
std::expected<desktop::ModelsDirMigrationResult, std::string> daemon_set_models_dir(const SidecarHost& host,
                                                                                   media_grants::PickedFolders& picked,
                                                                                   std::string_view window,
                                                                                   const std::string& new_dir);

}  // namespace vestral::sidecar
