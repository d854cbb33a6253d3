#pragma once
// What of a models folder belongs to the model store: the reference files refs/{model}/{quant}.json
// and the content objects objects/sha256/{digest}/content, reached through real folders. Anything
// else in the folder is the user's and is never listed, moved or removed.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vestral::sidecar {

struct MigrationFile {
    std::filesystem::path path;
    uint64_t size = 0;
};

// The store's files under `models_dir`, references first; a folder that does not exist has none.
std::expected<std::vector<MigrationFile>, std::string> collect_store_files(const std::filesystem::path& models_dir);

// Removes the store's folders under `models_dir` that are empty; the folder itself stays.
void remove_empty_store_folders(const std::filesystem::path& models_dir);

// Removes from the store's folders the staging files of writers that no longer run (a copy cut
// short by a kill); returns how many.
std::size_t remove_dead_writers_staging_files(const std::filesystem::path& models_dir);

}  // namespace vestral::sidecar
