#pragma once
// The accelerator pack store in the home: <home>/backends holds the install tree, active.json, the
// qualification records, a lock file held (flock) by every step that changes the store, and
// .staging, where packs are assembled before one rename puts them in place. A staging folder is
// held by its own lock while its owner lives, so a download needs the store only to start and to
// finish; one whose owner was killed is removed by the next holder of the store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/catalog_backend.h"
#include "backend/installed_backend.h"
#include "backend/pull_error.h"
#include "backend_plugin/plugin_records.h"
#include "common/lock_file.h"

namespace vestral::kernel::backend_plugin {

std::filesystem::path backends_dir(const std::filesystem::path& home);

// <home>/backends/<vendor>/<version>/<fingerprint> of a catalog entry. The store is scanned at
// exactly that depth, so the version must be one plain folder name: ".", "1.0/beta" and the like
// are refused, as they would put the pack where no scan finds it.
std::expected<std::filesystem::path, backend::PullError> pack_directory(const std::filesystem::path& home,
                                                                        const backend::CatalogBackend& entry);

// Blocks until the store is this process's; a replaced pack a crash left aside is put back where
// nothing took its place, and staging folders no live process holds are removed then.
std::expected<ExclusiveFileLock, PluginFailure> lock_store(const std::filesystem::path& home);

// A fresh folder below .staging, made while the store is held and held by its owner's lock from
// then on; removed with everything in it when the object ends.
class StagingFolder {
public:
    static std::expected<StagingFolder, PluginFailure> create(const std::filesystem::path& home);
    StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)), owner_(std::move(other.owner_)) {
        other.path_.clear();
    }
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    StagingFolder(std::filesystem::path path, ExclusiveFileLock owner) : path_(std::move(path)), owner_(std::move(owner)) {}
    std::filesystem::path path_;
    ExclusiveFileLock owner_;
};

// How commit_pack_folder moves a folder; tests stand in one that fails or stops the process.
using FolderRename = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                        std::error_code& ec)>;
void rename_folder(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Renames `staged` to `pack_dir` with the store held, then flushes the parent folder. A pack
// already there is moved aside into staging first and removed only once the new one is in; a
// failed step puts it back, and one a crash left aside comes back at the next lock_store when
// nothing took its place.
std::expected<void, PluginFailure> commit_pack_folder(const std::filesystem::path& home,
                                                      const std::filesystem::path& staged,
                                                      const std::filesystem::path& pack_dir,
                                                      const FolderRename& rename = rename_folder);

// Moves the folder into staging in one rename, then deletes it.
std::expected<void, PluginFailure> remove_pack_folder(const std::filesystem::path& home,
                                                      const std::filesystem::path& pack_dir);

struct StoredPack {
    std::filesystem::path dir;
    backend::InstalledBackend record;
};

// Every pack folder <vendor>/<version>/<fingerprint> whose backend.json reads, in path order.
std::vector<StoredPack> stored_packs(const std::filesystem::path& home);
std::vector<StoredPack> stored_packs_of(const std::filesystem::path& home, std::string_view vendor);

// The installed view of a stored pack: its size on disk and the bytes its signed digests cover.
PackView installed_view(const StoredPack& pack);

// A file of the store (or of a qualification child's home) replaced whole, its folder made first.
std::expected<void, PluginFailure> write_store_file(const std::filesystem::path& path, const std::string& content);

// A kernel killed while it replaced a record of the store (the active pack, the boot fallback, a
// qualification) left the staging file beside it: those of writers that no longer run go.
void remove_record_staging_of_dead_writers(const std::filesystem::path& home);

// The time records of the store carry, in seconds since 1970.
uint64_t now_unix_seconds();

PluginFailure io_failure(std::string_view code, std::string message);

}  // namespace vestral::kernel::backend_plugin
