#pragma once
// Moving the local model store to another folder. Files are copied into the new folder first
// (a rename where the file system allows it, else a copy whose size is checked), the
// configuration is written, and only then are the old copies removed; any failure removes
// what was placed in the new folder, so packs are never split between two folders.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "records/daemon_records.h"
#include "sidecar/sidecar_host.h"

namespace vestral::sidecar {

struct MigrationProgress {
    uint32_t files_done = 0;
    uint32_t files_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
};

struct MigrationFile {
    std::filesystem::path path;
    uint64_t size = 0;
};

std::expected<std::vector<MigrationFile>, std::string> collect_migration_files(const std::filesystem::path& folder);
std::expected<void, std::string> check_directory_writable(const std::filesystem::path& folder);
// Places `from` at `to`: a hard link or a size-checked copy; `from` stays.
std::expected<void, std::string> place_copy_for_migration(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);
void remove_empty_directories(const std::filesystem::path& folder);

// Copies every file, then `commit` (the configuration write), then removes the originals.
// Returns the number of files moved.
std::expected<uint32_t, std::string> migrate_models_dir(const std::filesystem::path& current,
                                                        const std::filesystem::path& target,
                                                        const std::function<void(const MigrationProgress&)>& progress,
                                                        const std::function<std::expected<void, std::string>()>& commit);

std::expected<std::string, std::string> daemon_models_dir();
std::expected<desktop::ModelsDirMigrationResult, std::string> daemon_set_models_dir(const SidecarHost& host,
                                                                                   const std::string& new_dir);

}  // namespace vestral::sidecar
