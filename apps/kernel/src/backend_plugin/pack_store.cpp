/*
 * Keeps the pack folders below the home's backends folder and changes them by renames to and from
 * .staging, so a pack appears or disappears as a whole. lock_store comes first: it takes the store
 * lock, then repairs what a crash left. StagingFolder::create, commit_pack_folder and
 * remove_pack_folder take no store lock themselves and count on the caller still holding it. The
 * listing functions take no lock either; they trust the folder depth and each pack's backend.json,
 * and skip what does not read.
 */
#include "backend_plugin/pack_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "backend/backend_activation_error.h"
#include "backend/backend_vendor.h"
#include "backend/install_tree.h"
#include "backend/qualification.h"
#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/random_token.h"
#include "pack_import/dead_writer_files.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;

namespace {

// Lies inside the backends folder because a rename works only within one file system. stored_packs
// looks under the vendor names, so what is staged here is not listed.
fs::path staging_root(const fs::path& home) { return backends_dir(home) / ".staging"; }

constexpr std::string_view kOwnerLock = ".owner.lock";

// Staging folders whose owner lock can be taken have no live owner.
void remove_abandoned_staging(const fs::path& home) {
    std::error_code ec;
    // A missing .staging sets `ec` at once and the loop does not run, which is no error. An `ec`
    // left by a check on one entry is overwritten by the increment before the loop tests it again.
    for (fs::directory_iterator it(staging_root(home), ec), end; !ec && it != end; it.increment(ec)) {
        // Links are skipped so that the removal stays inside .staging.
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        // `owner` lives to the end of the iteration, so the lock is held while the folder is
        // deleted.
        auto owner = ExclusiveFileLock::try_acquire(it->path() / kOwnerLock);
        if (!owner) continue;
        // A stuck entry keeps no other: what can go goes, and the next start tries the rest.
        (void)pack_import::remove_folder_tree(it->path());
    }
}

PluginFailure fs_failure(const fs::path& path, const std::error_code& ec) {
    return io_failure("install_failed", fmt::format("backend pack store: '{}': {}", path.string(),
                                                    IoError::from_errno(ec.value()).to_string()));
}

// Only makes up a name; the caller creates the folder or renames something to it. 16 hex digits
// carry 64 random bits, so names do not collide in practice. The prefix matters later:
// restore_replaced_packs looks at "replaced-" folders and ignores the others.
std::expected<fs::path, PluginFailure> fresh_staging_path(const fs::path& home, std::string_view prefix) {
    auto token = random_token_hex();
    if (!token) return std::unexpected(io_failure("install_failed", token.error().to_string()));
    return staging_root(home) / fmt::format("{}{}", prefix, token->substr(0, 16));
}

// A pack being replaced waits in <staging>/replaced-<token>/pack beside a file naming its place
// in the store, so a crash between taking it out and putting the new one in loses neither.
constexpr std::string_view kReplacedPrefix = "replaced-";

fs::path aside_pack(const fs::path& folder) { return folder / "pack"; }
fs::path aside_target(const fs::path& folder) { return folder / "target"; }

std::expected<fs::path, PluginFailure> set_aside(const fs::path& home, const fs::path& pack_dir,
                                                 const FolderRename& rename) {
    auto folder = fresh_staging_path(home, kReplacedPrefix);
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected(fs_failure(*folder, ec));
    // Recorded relative to the backends folder, for instance "cuda/1.0/ab12", which is the form
    // recorded_place accepts.
    const std::string place = pack_dir.lexically_relative(backends_dir(home)).generic_string();
    // Written before the pack is moved. The other way round, a crash between the two steps would
    // leave a pack in staging with no note of where it belongs.
    if (auto written = write_file_atomically(aside_target(*folder), place); !written) {
        (void)pack_import::remove_folder_tree(*folder);
        return std::unexpected(io_failure("install_failed", written.error().to_string()));
    }
    rename(pack_dir, aside_pack(*folder), ec);
    // The pack has not moved, so the folder holds just the target file and can go.
    if (ec) {
        (void)pack_import::remove_folder_tree(*folder);
        return std::unexpected(fs_failure(pack_dir, ec));
    }
    return std::move(*folder);
}

// A put-back that fails leaves the folder for the next lock_store, which tries again.
void put_back(const fs::path& folder, const fs::path& pack_dir, const FolderRename& rename) {
    std::error_code ec;
    rename(aside_pack(folder), pack_dir, ec);
    // After a failed rename this folder still holds the only copy of the old pack, so it must not
    // be removed then.
    if (!ec) (void)pack_import::remove_folder_tree(folder);
}

// The place a set-aside pack came from: <vendor>/<version>/<fingerprint> of plain names only.
std::optional<fs::path> recorded_place(const fs::path& home, const fs::path& folder) {
    auto text = read_file(aside_target(folder));
    if (!text) return std::nullopt;
    const fs::path relative(*text);
    size_t parts = 0;
    // The text comes from disk and decides where a folder is moved, so each part is checked.
    // "cuda/1.0/ab12" passes; "cuda/../ab12" is refused for its "..", an absolute path for its
    // root part, and "cuda/ab12" for having two parts instead of three.
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
            return std::nullopt;
        }
        ++parts;
    }
    if (parts != 3) return std::nullopt;
    return backends_dir(home) / relative;
}

// Runs with the store held, so no replace is under way: a pack set aside whose place is empty
// was cut off by a crash and goes back; the rest goes with the abandoned staging.
void restore_replaced_packs(const fs::path& home) {
    std::error_code ec;
    for (fs::directory_iterator it(staging_root(home), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(kReplacedPrefix)) continue;
        // Kept apart from `ec`, which steers the loop.
        std::error_code type_ec;
        const fs::path pack = aside_pack(it->path());
        // No pack folder here means the crash came before the old pack was moved out, so it still
        // sits in its place.
        if (fs::symlink_status(pack, type_ec).type() != fs::file_type::directory) continue;
        auto place = recorded_place(home, it->path());
        // An occupied place means the new pack made it in, and the old copy is left to
        // remove_abandoned_staging. symlink_status does not follow links, so even a dangling link
        // counts as occupied.
        if (!place || fs::exists(fs::symlink_status(*place, type_ec))) continue;
        std::error_code move_ec;
        fs::create_directories(place->parent_path(), move_ec);
        fs::rename(pack, *place, move_ec);
        // Flushes the parent folder so that the rename itself outlasts a power loss.
        if (!move_ec) (void)sync_parent_directory(*place);
    }
}

// A folder that is missing or cannot be opened gives an empty list. Directory order is
// unspecified, hence the sort, which gives callers a stable order.
std::vector<fs::path> subfolders(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

PluginFailure io_failure(std::string_view code, std::string message) {
    return {"io", std::string(code), std::move(message), std::nullopt};
}

// Goes through an atomic write, so a reader finds the old content or the new, not a half-written
// record.
std::expected<void, PluginFailure> write_store_file(const fs::path& path, const std::string& content) {
    if (auto made = create_dir_all(path.parent_path()); !made) {
        return std::unexpected(io_failure("install_failed", made.error().to_string()));
    }
    if (auto written = write_file_atomically(path, content); !written) {
        return std::unexpected(io_failure(
            "install_failed",
            backend::BackendActivationError::write_failed(path, written.error()).to_string()));
    }
    return {};
}

// Tidying only: the results are dropped, so a folder that cannot be cleaned does not stop the
// caller.
void remove_record_staging_of_dead_writers(const fs::path& home) {
    for (const fs::path& folder : {backends_dir(home), backend::qualification_records_dir(home)}) {
        (void)pack_import::remove_staging_files_of_dead_writers(folder);
    }
}

uint64_t now_unix_seconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

fs::path backends_dir(const fs::path& home) { return home / "backends"; }

std::expected<fs::path, backend::PullError> pack_directory(const fs::path& home, const backend::CatalogBackend& entry) {
    auto dir = backend::backend_pack_directory(backends_dir(home), entry);
    if (!dir) return dir;
    // Both separators count, as they do in the version segment check.
    const std::string_view version = entry.version;
    // stored_packs_of walks exactly two levels below the vendor. Version "1.0/beta" would put the
    // pack three levels down, and "." would amount to one.
    if (version == "." || version.find_first_of("/\\") != std::string_view::npos) {
        return std::unexpected(backend::PullError::invalid_pull_target(
            "backend.version", fmt::format("'{}' is not one plain folder name", version)));
    }
    return dir;
}

std::expected<ExclusiveFileLock, PluginFailure> lock_store(const fs::path& home) {
    // The lock file lives in this folder, so the folder has to exist before the lock can be taken.
    if (auto made = create_dir_all(backends_dir(home)); !made) {
        return std::unexpected(io_failure("store_busy", made.error().to_string()));
    }
    auto lock = ExclusiveFileLock::acquire(backends_dir(home) / ".store.lock");
    if (!lock) return std::unexpected(io_failure("store_busy", lock.error().to_string()));
    // Must run before the sweep below: a set-aside folder has no live owner, so
    // remove_abandoned_staging would delete the pack that is to be put back.
    restore_replaced_packs(home);
    remove_abandoned_staging(home);
    return std::move(*lock);
}

// Call with the store held. Between making the folder and taking its owner lock it looks
// abandoned, and the sweep of another process's lock_store would delete it; once the lock is taken
// the store can be released.
std::expected<StagingFolder, PluginFailure> StagingFolder::create(const fs::path& home) {
    auto path = fresh_staging_path(home, "pack-");
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::create_directories(*path, ec);
    if (ec) return std::unexpected(fs_failure(*path, ec));
    auto owner = ExclusiveFileLock::acquire(*path / kOwnerLock);
    if (!owner) return std::unexpected(io_failure("install_failed", owner.error().to_string()));
    return StagingFolder(std::move(*path), std::move(*owner));
}

StagingFolder::~StagingFolder() {
    // A moved-from object has an empty path and deletes nothing, so the folder goes once, with its
    // last holder. The owner lock is a member and is still held while this body runs.
    if (path_.empty()) return;
    (void)pack_import::remove_folder_tree(path_);
}

void rename_folder(const fs::path& from, const fs::path& to, std::error_code& ec) { fs::rename(from, to, ec); }

std::expected<void, PluginFailure> commit_pack_folder(const fs::path& home, const fs::path& staged,
                                                      const fs::path& pack_dir, const FolderRename& rename) {
    std::error_code ec;
    fs::create_directories(pack_dir.parent_path(), ec);
    if (ec) return std::unexpected(fs_failure(pack_dir.parent_path(), ec));
    std::optional<fs::path> aside;
    std::error_code type_ec;
    // Looks at the entry itself without following it, so a dangling link in the pack's place is
    // moved aside as well.
    if (fs::exists(fs::symlink_status(pack_dir, type_ec))) {
        auto moved = set_aside(home, pack_dir, rename);
        if (!moved) return std::unexpected(moved.error());
        aside = std::move(*moved);
    }
    // A folder cannot be renamed onto one that has content, which is why the old pack had to leave
    // first. `rename` is the caller's function, so a test can make this step fail.
    rename(staged, pack_dir, ec);
    if (ec) {
        PluginFailure failure = fs_failure(pack_dir, ec);
        // `aside` is empty on a first install, and then there is nothing to put back.
        if (aside) put_back(*aside, pack_dir, rename);
        return std::unexpected(std::move(failure));
    }
    auto synced = sync_parent_directory(pack_dir);
    if (aside) (void)pack_import::remove_folder_tree(*aside);
    if (!synced) return std::unexpected(io_failure("install_failed", synced.error().to_string()));
    return {};
}

// From the rename on, the pack is gone for every scan, however long the deletion takes. What a
// crash or a stuck file leaves is under "removed-", which is not restored, so the next sweep takes
// it.
std::expected<void, PluginFailure> remove_pack_folder(const fs::path& home, const fs::path& pack_dir) {
    auto aside = fresh_staging_path(home, "removed-");
    if (!aside) return std::unexpected(aside.error());
    std::error_code ec;
    // The rename needs an existing parent, and a store that has staged nothing yet has no
    // .staging.
    fs::create_directories(staging_root(home), ec);
    if (!ec) fs::rename(pack_dir, *aside, ec);
    if (ec) return std::unexpected(fs_failure(pack_dir, ec));
    (void)pack_import::remove_folder_tree(*aside);
    return {};
}

std::vector<StoredPack> stored_packs_of(const fs::path& home, std::string_view vendor) {
    std::vector<StoredPack> out;
    for (const fs::path& version : subfolders(backends_dir(home) / std::string(vendor))) {
        for (const fs::path& dir : subfolders(version)) {
            auto content = read_file(dir / "backend.json");
            // A folder without a readable, parseable record is passed over, so one damaged pack
            // does not hide the others.
            if (!content) continue;
            auto record = backend::parse_installed_backend(*content);
            // The record must name the vendor whose folder it lies in; a pack copied below another
            // vendor is not listed.
            if (!record || record->vendor != vendor) continue;
            // Set to the folder actually found, so the record's path follows the store if the home
            // is moved.
            record->pack_dir = dir;
            out.push_back({dir, std::move(*record)});
        }
    }
    return out;
}

std::vector<StoredPack> stored_packs(const fs::path& home) {
    std::vector<StoredPack> out;
    for (const auto& word : backend::BackendVendorWords::known) {
        // The listing covers accelerator packs, so the CPU vendor is passed over.
        if (word.value == backend::BackendVendor::Cpu) continue;
        auto packs = stored_packs_of(home, word.name);
        std::move(packs.begin(), packs.end(), std::back_inserter(out));
    }
    return out;
}

PackView installed_view(const StoredPack& pack) {
    const backend::InstalledBackend& r = pack.record;
    PackView view{.vendor = r.vendor,
                  .pack_id = r.backend_id,
                  .version = r.version,
                  .artifact_fingerprint = r.artifact_fingerprint,
                  .host_abi_fingerprint = r.host_abi.fingerprint};
    // Sums what the record lists as materialized from each catalog file: one file that became two
    // of 300 and 200 bytes adds 500.
    for (const auto& file : r.files) {
        for (const auto& m : file.materialized_files) view.protected_bytes += m.size_bytes;
    }
    std::error_code ec;
    // Measured on disk, so it also counts files the record does not list, such as backend.json,
    // and can differ from protected_bytes. A folder that cannot be opened adds nothing.
    for (fs::recursive_directory_iterator it(pack.dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) view.size_bytes += it->file_size(ec);
    }
    return view;
}

}  // namespace vestral::kernel::backend_plugin
