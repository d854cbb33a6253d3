/*
 * Installs a selected pack by gathering its files in a staging folder, unpacking archives,
 * verifying the result and committing it to the store. The files come through a FileFetch, either
 * download_fetch, which resumes from a partial folder, or folder_fetch, which copies from a local
 * folder and checks size and digest. The store lock is held only to create the staging folder and
 * to commit, not during the transfer. Partial folders are named by artifact fingerprint and
 * guarded by their own lock, which the cleanup functions respect, so they leave a folder alone
 * while another run is filling it.
 */
#include "backend_plugin/pack_install.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <memory>
#include <set>
#include <vector>

#include "backend/backend_digests.h"
#include "backend/pull_error.h"
#include "backend/install_tree.h"
#include "backend_plugin/archive_extract.h"
#include "backend_plugin/hashed_copy.h"
#include "common/atomic_write.h"
#include "common/lock_file.h"
#include "common/file_io.h"
#include "common/text.h"
#include "json/record.h"
#include "pack_download.h"

namespace vestral::kernel::backend_plugin {

namespace fs = std::filesystem;
using catalog::BackendFileRole;

namespace {

// 1,048,576 bytes, the least advance between two progress records within one file.
constexpr uint64_t kProgressStep = 1u << 20;

std::expected<void, PluginFailure> make_folder(const fs::path& dir) {
    if (auto made = create_dir_all(dir); !made) {
        return std::unexpected(io_failure("install_failed", fmt::format("'{}': {}", dir.string(), made.error().to_string())));
    }
    return {};
}

// A disk with no room left is told as such: the pack's bytes are not at fault, and what was
// downloaded stays for the next run once room is made.
PluginFailure write_failure(const fs::path& home, std::string_view code, std::string message, const PackWriteFailure& failure) {
    // A full disk overrides the caller's code and is reported as an I/O failure; any other cause
    // keeps that code and counts as a verification failure.
    if (failure.disk_full) return io_failure("disk_full", backend::insufficient_disk_space_text(backends_dir(home), message));
    return verification_failure(code, std::move(message));
}

// Describes one catalog file as installed, listing the files it became in the payload. Only
// archives cause work here, as other files were fetched straight into place.
std::expected<backend::InstalledBackendFile, PluginFailure> place_file(const fs::path& home,
                                                                       const catalog::CatalogBackendFile& file,
                                                                       const fs::path& payload,
                                                                       const fs::path& archives) {
    backend::InstalledBackendFile placed{file.filename,     file.sha256,        file.size_bytes, file.role,
                                         file.extract_subdir, file.extracted_tree_sha256, {}};
    if (file.role != BackendFileRole::Archive) {
        // A plain file stands for itself. Its digest is lower-cased so that the stored record has
        // one spelling whatever the catalog used.
        placed.materialized_files = {{file.filename, to_ascii_lower(file.sha256), file.size_bytes}};
        return placed;
    }
    // The archive is read from the side folder and unpacked into the payload, so the archive
    // itself does not become part of the pack.
    auto extracted = extract_confined_archive(archives / file.filename, payload, file.extract_subdir.value_or(""));
    if (!extracted) return std::unexpected(write_failure(home, "archive_entry_refused", extracted.error().text, extracted.error()));
    placed.materialized_files = std::move(*extracted);
    return placed;
}

}  // namespace

// The fetch must leave each file complete at the path it is given, or return a failure, which ends
// the install before the commit.
std::expected<StoredPack, PluginFailure> install_selected_pack(const fs::path& home, const SelectedPack& pack,
                                                               const FileFetch& fetch, RecordOut& out) {
    const backend::CatalogBackend& entry = pack.entry;
    // The lock is local to this lambda and is released when it returns. Long downloads therefore
    // do not block other users of the store.
    auto staging = [&]() -> std::expected<StagingFolder, PluginFailure> {
        auto store = lock_store(home);
        if (!store) return std::unexpected(store.error());
        return StagingFolder::create(home);
    }();
    if (!staging) return std::unexpected(staging.error());
    // Only this folder is committed as the pack; the archives folder beside it stays behind in
    // staging.
    const fs::path payload = staging->path() / "pack";
    const fs::path archives = staging->path() / "archives";
    for (const fs::path& dir : {payload, archives}) {
        if (auto made = make_folder(dir); !made) return std::unexpected(made.error());
    }
    uint64_t fetched = 0;
    for (const auto& file : entry.files) {
        const fs::path dest = (file.role == BackendFileRole::Archive ? archives : payload) / file.filename;
        if (auto got = fetch(file, dest); !got) return std::unexpected(got.error());
        // Adds the catalog's size, which counts an archive packed. The placed_bytes total below
        // counts what came out of it.
        fetched += file.size_bytes;
    }
    out.progress("verifying", fetched, std::nullopt);

    backend::InstalledBackend record{.schema_version = 3,
                                     .backend_id = entry.id,
                                     .vendor = std::string(backend::backend_vendor_name(entry.vendor)),
                                     .version = entry.version,
                                     .host_abi = entry.host_abi,
                                     .artifact_fingerprint = backend::backend_artifact_fingerprint(entry),
                                     .installed_at_unix_seconds = now_unix_seconds()};
    uint64_t placed_bytes = 0;
    for (const auto& file : entry.files) {
        // The plugin's name is recorded separately from the file list; should an entry have
        // several files in this role, the last one stands.
        if (file.role == BackendFileRole::Plugin) record.plugin_filename = file.filename;
        auto placed = place_file(home, file, payload, archives);
        if (!placed) return std::unexpected(placed.error());
        // With a plugin of 10 bytes and an archive of 40 that unpacks to 100, fetched is 50 and
        // placed_bytes is 110. It has to be summed before the next line moves the list away.
        for (const auto& m : placed->materialized_files) placed_bytes += m.size_bytes;
        record.files.push_back(std::move(*placed));
    }
    // Written inside the payload, so the record enters the store in the same commit as the files
    // it describes.
    if (auto written = write_new_file(payload / "backend.json", json::to_text(record)); !written) {
        return std::unexpected(io_failure("install_failed", written.error().to_string()));
    }
    // The full check runs on the staged files, after unpacking and before the commit, so a pack
    // that fails it does not reach the store.
    if (auto verified = backend::verify_installed_backend(payload, record, entry, backend::PackVerification::Full);
        !verified) {
        return std::unexpected(verification_failure("pack_integrity_failed", verified.error().to_string()));
    }
    out.progress("installed_bytes", placed_bytes, std::nullopt);
    // Taken a second time, since the first lock ended with the staging step, and held through the
    // commit until the return.
    auto store = lock_store(home);
    if (!store) return std::unexpected(store.error());
    if (auto committed = commit_pack_folder(home, payload, pack.pack_dir); !committed) {
        return std::unexpected(committed.error());
    }
    // Filled in only now, because until the commit the files were still in staging.
    record.pack_dir = pack.pack_dir;
    return StoredPack{pack.pack_dir, std::move(record)};
}

namespace {

// The name depends on the pack's content identity, so a later run for the same pack finds its
// earlier bytes, and a changed pack starts in a new folder.
fs::path partial_dir(const fs::path& home, const backend::CatalogBackend& entry) {
    return backends_dir(home) / ".partial" / backend::backend_artifact_fingerprint(entry);
}

uint64_t staged_bytes(const fs::path& dir, const backend::CatalogBackend& entry) {
    uint64_t bytes = 0;
    for (const auto& file : entry.files) {
        std::error_code ec;
        const uint64_t size = fs::file_size(dir / file.filename, ec);
        // A missing file adds nothing. Each size is capped at the catalog's: a staged file of 120
        // bytes for an entry of 100 counts as 100, so the sum cannot exceed the total.
        if (!ec) bytes += std::min(size, file.size_bytes);
    }
    return bytes;
}

// Another run may have taken the folder up since this one's download let it go: its bytes are
// that run's then.
void remove_unless_held(const fs::path& dir) {
    // Does not wait: if the lock cannot be had for whatever reason, the folder is left. The lock
    // stays held during the removal below, whose errors are ignored, as leftovers only cost space.
    const auto held = ExclusiveFileLock::try_acquire(dir / ".lock");
    if (!held) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The folders named in `going`, then those of packs no longer in `catalog`.
void sweep_partial_folders(const fs::path& home, const catalog::ModelCatalog& catalog, const std::set<std::string>& going) {
    const fs::path root = backends_dir(home) / ".partial";
    for (const std::string& fingerprint : going) remove_unless_held(root / fingerprint);
    // A folder no pack of the catalog is named by belongs to a superseded pack, which no run
    // continues: left alone, its files (whole ones too) would stay for good.
    std::set<std::string> current;
    // Built from the packs of all vendors, so a download another vendor's current pack has begun
    // is not mistaken for a superseded one.
    for (const auto& entry : catalog.backends) current.insert(backend::backend_artifact_fingerprint(entry));
    std::vector<fs::path> superseded;
    std::error_code ec;
    // Paths are collected first and removed afterwards, so the folder is not changed while it is
    // being iterated. If the root is missing, the loop does not run.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Links are not followed: only real folders qualify, and the lock and staged files inside
        // them go with the folder.
        if (it->symlink_status(type_ec).type() == fs::file_type::directory &&
            !current.contains(it->path().filename().string())) {
            superseded.push_back(it->path());
        }
    }
    for (const auto& dir : superseded) remove_unless_held(dir);
}

}  // namespace

// Meant for after the install. Staged files may be hard links to the installed ones; deleting
// these names leaves the installed files intact.
void remove_partial_downloads(const fs::path& home, const catalog::ModelCatalog& catalog,
                              const backend::CatalogBackend& installed) {
    sweep_partial_folders(home, catalog, {backend::backend_artifact_fingerprint(installed)});
}

// Names the vendor's current packs only. Its older ones are caught by the sweep of superseded
// folders, which covers the other vendors as well.
void remove_vendor_partial_downloads(const fs::path& home, const catalog::ModelCatalog& catalog,
                                     backend::BackendVendor vendor) {
    std::set<std::string> going;
    for (const auto& entry : catalog.backends) {
        if (entry.vendor == vendor) going.insert(backend::backend_artifact_fingerprint(entry));
    }
    sweep_partial_folders(home, catalog, going);
}

// The returned function keeps references to settings, out and entry, so all three must outlive it.
// It is called once per file, and its calls share one lock and one byte count.
FileFetch download_fetch(const PluginSettings& settings, const fs::path& home, const backend::CatalogBackend& entry,
                         RecordOut& out) {
    uint64_t total = 0;
    for (const auto& file : entry.files) total += file.size_bytes;
    // Shared pointers, because a std::function may be copied: each copy must see the same count
    // and the same lock. The lock is let go when the last copy is destroyed.
    auto before = std::make_shared<uint64_t>(0);
    auto held = std::make_shared<std::optional<ExclusiveFileLock>>();
    const fs::path dir = partial_dir(home, entry);
    return [&settings, &out, &entry, home, total, before, held, dir](const catalog::CatalogBackendFile& file,
                                                               const fs::path& dest) -> std::expected<void, PluginFailure> {
        // Only the first call sets up the folder and lock. If that fails, held stays empty and a
        // further call would try again.
        if (!*held) {
            if (auto made = make_folder(dir); !made) return std::unexpected(made.error());
            auto lock = ExclusiveFileLock::try_acquire(dir / ".lock");
            if (!lock) {
                // EWOULDBLOCK means the lock is in use, which is told as another run at work on
                // this pack; other errors are passed on as they are.
                return std::unexpected(io_failure(
                    "download_failed", lock.error().code == EWOULDBLOCK
                                           ? fmt::format("another run is downloading backend pack '{}'", entry.id)
                                           : lock.error().to_string()));
            }
            held->emplace(std::move(*lock));
            // Counted after the lock is taken, so no other run holding to it changes the files
            // meanwhile. The figure tells how much an earlier run left to resume from.
            out.progress("download_started", staged_bytes(dir, entry), total, "resume_from");
        }
        uint64_t reported = 0;
        PackDownloadOptions options;
        options.ca_file = settings.ca_file;
        options.connect_to = settings.connect_to;
        options.resumable_across_runs = true;
        options.progress = [&](uint64_t done) {
            // Last reported at 1,100,000, an update at 2,100,000 is dropped, being below
            // 2,148,576. The final one, where done equals the file's size, passes however small
            // the step.
            if (done < reported + kProgressStep && done != file.size_bytes) return;
            reported = done;
            // Progress covers the whole pack: with 300 bytes of earlier files finished and 50 of
            // this one, 350 is reported against the total.
            out.progress("downloading", *before + done, total);
        };
        const fs::path staged = dir / file.filename;
        PartialDownload partial;
        auto locations = configured_locations(home, entry.id, file.url, file.mirrors, LocationRule::AcceleratorFile);
        if (!locations) return std::unexpected(io_failure("download_failed", locations.error().to_string()));
        auto got = download_from_locations(*locations, {file.url, file.size_bytes, to_ascii_lower(file.sha256)}, staged,
                                           partial, options);
        if (!got) {
            using Kind = backend::PullError::Kind;
            const Kind kind = got.error().kind();
            // Wrong bytes are a fault of the pack and reported as a verification failure. A full
            // disk and all remaining kinds, such as network errors, are I/O failures.
            if (kind == Kind::PackDigestMismatch || kind == Kind::PackSizeMismatch) {
                return std::unexpected(verification_failure("pack_integrity_failed", got.error().to_string()));
            }
            if (kind == Kind::InsufficientDiskSpace) return std::unexpected(io_failure("disk_full", got.error().to_string()));
            return std::unexpected(io_failure("download_failed", got.error().to_string()));
        }
        // Linked, not moved: should a later file fail, the next run finds this one staged whole
        // instead of fetching it again. The folder goes once the pack is installed.
        std::error_code ec;
        fs::create_hard_link(staged, dest, ec);
        // Taken when the link cannot be made, for example on a file system without hard links. The
        // rename overwrites ec, so only its own outcome counts; the staged copy is then gone, and
        // a later run would have to fetch it again.
        if (ec) fs::rename(staged, dest, ec);
        if (ec) return std::unexpected(io_failure("install_failed", fmt::format("'{}': {}", dest.string(), ec.message())));
        *before += file.size_bytes;
        return {};
    };
}

// Holds copies of both paths, so the function may outlive the caller's arguments. Unlike the
// download it keeps no partial state: each import copies its files afresh.
FileFetch folder_fetch(const fs::path& home, const fs::path& folder) {
    return [home, folder](const catalog::CatalogBackendFile& file, const fs::path& dest) -> std::expected<void, PluginFailure> {
        const fs::path source = folder / file.filename;
        // O_NOFOLLOW refuses a link in the last part of the path, so the named file itself must be
        // in the folder.
        auto in = open_regular_file(source, O_NOFOLLOW);
        if (!in) {
            return std::unexpected(verification_failure(
                "import_rejected", fmt::format("'{}' is missing or not a regular file: {}", file.filename, in.error().to_string())));
        }
        // The digest is taken from the bytes as they are copied, so a source changed later does
        // not matter. The signed size is the cap, which stops an oversized file early.
        auto copied = write_new_hashed_file(dest, descriptor_reader(in->get()), file.size_bytes);
        if (!copied) {
            return std::unexpected(
                write_failure(home, "import_rejected", fmt::format("'{}': {}", file.filename, copied.error().text), copied.error()));
        }
        // For a signed size of 1,000, a source of 1,001 bytes already failed in the copy, while
        // one of 999 is caught here. Digests are compared without regard to letter case, as hex
        // may be written either way.
        if (copied->size_bytes != file.size_bytes || !equals_ignore_ascii_case(copied->sha256, file.sha256)) {
            return std::unexpected(verification_failure(
                "import_rejected", fmt::format("'{}' does not match the signed catalog (sha256 {}, {} bytes; signed {}, {} bytes)",
                                               file.filename, copied->sha256, copied->size_bytes,
                                               to_ascii_lower(file.sha256), file.size_bytes)));
        }
        return {};
    };
}

}  // namespace vestral::kernel::backend_plugin
