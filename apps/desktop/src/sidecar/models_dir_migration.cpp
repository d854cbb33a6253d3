#include "sidecar/models_dir_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "common/atomic_write.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/unicode_trim.h"
#include "common/unique_fd.h"
#include "config/engine_config.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "json/writer.h"
#include "model_store/store_files.h"
#include "model_store/store_marker.h"
#include "pack_import/dead_writer_files.h"
#include "sidecar/download_settings.h"

namespace vestral::sidecar {
namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return IoError::from_errno(ec.value()).to_string(); }

// The folder a path names, spelled one way: a trailing separator names the same folder.
fs::path folder_spelling(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
}

// Creates the folder and every missing one above it, then flushes the parent of each one made:
// a power cut must not lose a link of the chain the store is recorded under.
std::expected<void, std::string> create_folder_chain(const fs::path& target, const std::string& shown) {
    std::vector<fs::path> made;
    for (fs::path at = folder_spelling(target); at.has_relative_path(); at = at.parent_path()) {
        std::error_code ec;
        if (fs::symlink_status(at, ec).type() != fs::file_type::not_found) break;
        made.push_back(at);
    }
    if (auto created = create_dir_all(target, kPrivateFolderMode); !created) {
        return std::unexpected("Could not create '" + shown + "': " + created.error().to_string());
    }
    for (const fs::path& folder : made) {
        if (auto synced = sync_parent_directory(folder); !synced) {
            return std::unexpected("Could not flush '" + folder.parent_path().string() + "': " + synced.error().to_string());
        }
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_directory_writable(const fs::path& folder) {
    const fs::path probe = folder / ".vestral-write-check";
    // Only a file of our own is written: a link planted here is removed, never followed, and so
    // is a leftover of a crashed check, which would otherwise fail the exclusive create for ever.
    unlink(probe.c_str());
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, "ok", 2) == 2;
    int err = errno;
    if (fd >= 0) {
        close(fd);
        unlink(probe.c_str());
    }
    if (!ok) return std::unexpected("Target directory is not writable: " + IoError::from_errno(err).to_string());
    return {};
}

std::expected<void, std::string> place_copy_for_migration(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A hard link is an instant copy on the same file system; the original stays until commit.
    fs::create_hard_link(from, to, ec);
    if (!ec) return {};
    auto expected_size = fs::file_size(from, ec);
    if (ec) return std::unexpected("Could not stat '" + from.string() + "': " + os_text(ec));
    // Copied under a staging name and renamed once whole and flushed: a copy cut short by a kill
    // never stands under the final name, where the store would take it for the pack.
    const fs::path staging = staging_path_beside(to);
    auto fail = [&](std::string error) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(staging, ignored);
        return std::unexpected(std::move(error));
    };
    auto copy_failed = [&](const std::string& why) {
        return fail("Could not copy '" + from.string() + "' to '" + to.string() + "': " + why);
    };
    fs::copy_file(from, staging, fs::copy_options::none, ec);
    if (ec) return copy_failed(os_text(ec));
    auto written = fs::file_size(staging, ec);
    if (ec) return fail("Could not stat '" + to.string() + "': " + os_text(ec));
    if (written != expected_size) {
        return fail("Copy of '" + from.string() + "' was truncated (" + std::to_string(expected_size) +
                    " bytes expected, " + std::to_string(written) + " bytes written)");
    }
    UniqueFd copy(open(staging.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!copy.valid() || fsync(copy.get()) != 0) return copy_failed(IoError::last().to_string());
    copy.reset();
    if (auto moved = replace_path(staging, to); !moved) return copy_failed(moved.error().to_string());
    return {};
}

std::expected<void, std::string> check_migration_target(const fs::path& target) {
    std::error_code ec;
    // A folder that is missing is created later; a file in its place fails that creation.
    if (!fs::is_directory(target, ec) || model_store::is_marked_model_store(target)) return {};
    fs::directory_iterator it(target, ec);
    if (ec) return std::unexpected("Could not read '" + target.string() + "': " + os_text(ec));
    if (it == fs::directory_iterator()) return {};
    return std::unexpected("The folder '" + target.string() +
                           "' already holds other files and is not a Vestral model store. Choose an empty folder; "
                           "nothing was moved.");
}

std::expected<uint32_t, std::string> migrate_models_dir(const fs::path& current, const fs::path& target,
                                                        const std::function<void(const MigrationProgress&)>& progress,
                                                        const std::function<std::expected<void, std::string>()>& commit) {
    auto files = model_store::collect_store_files(current);
    if (!files) return std::unexpected(files.error());
    MigrationProgress p;
    p.files_total = static_cast<uint32_t>(files->size());
    for (const auto& f : *files) p.bytes_total += f.size;

    std::vector<fs::path> placed;
    // Every folder that got a new name; the target's own folder holds the target if it was made.
    std::set<fs::path> grown{target, folder_spelling(target).parent_path()};
    auto roll_back = [&](std::string error) -> std::expected<uint32_t, std::string> {
        std::error_code ec;
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) fs::remove(*it, ec);
        model_store::remove_empty_store_folders(target);
        return std::unexpected(std::move(error));
    };
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> last_emit;
    for (const auto& file : *files) {
        fs::path relative = file.path.lexically_relative(current);
        if (relative.empty() || *relative.begin() == "..") {
            return roll_back("Internal error: '" + file.path.string() + "' is not under '" + current.string() + "'");
        }
        fs::path destination = target / relative;
        if (auto made = create_dir_all(destination.parent_path(), kPrivateFolderMode); !made) {
            return roll_back("Could not create '" + destination.parent_path().string() + "': " + made.error().to_string());
        }
        std::error_code ec;
        if (fs::exists(fs::symlink_status(destination, ec))) {
            return roll_back("Could not copy '" + file.path.string() + "' to '" + destination.string() +
                             "': the target already exists");
        }
        if (auto r = place_copy_for_migration(file.path, destination); !r) return roll_back(r.error());
        placed.push_back(destination);
        for (fs::path at = relative.parent_path(); !at.empty(); at = at.parent_path()) grown.insert(target / at);
        ++p.files_done;
        p.bytes_done += file.size;
        auto now = clock::now();
        if (!last_emit || now - *last_emit >= std::chrono::milliseconds(120) || p.files_done == p.files_total) {
            if (progress) progress(p);
            last_emit = now;
        }
    }
    if (auto marked = model_store::mark_model_store(target); !marked) {
        return roll_back("Could not mark '" + target.string() + "' as a model store: " + marked.error().to_string());
    }
    // The old files go once the switch is made: the new names and the mark must survive a power cut first.
    for (const auto& folder : grown) {
        if (auto synced = sync_directory(folder); !synced) {
            return roll_back("Could not flush '" + folder.string() + "': " + synced.error().to_string());
        }
    }
    if (auto r = commit(); !r) return roll_back(r.error());
    for (const auto& file : *files) {
        std::error_code ec;
        fs::remove(file.path, ec);
    }
    model_store::remove_empty_store_folders(current);
    return p.files_total;
}

std::expected<std::string, std::string> daemon_models_dir() {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    auto document = config::load_engine_config(*home);
    if (!document) return std::unexpected(config::fmt_engine_config_error(document.error()));
    return config::resolve_models_dir_for_home(*home).string();
}

std::expected<desktop::ModelsDirMigrationResult, std::string> daemon_set_models_dir(const SidecarHost& host,
                                                                                   media_grants::PickedFolders& picked,
                                                                                   std::string_view window,
                                                                                   const std::string& new_dir) {
    std::string trimmed(trim_unicode_whitespace(new_dir));
    if (trimmed.empty()) return std::unexpected(std::string("Models directory must not be empty."));
    fs::path target(trimmed);
    if (!target.is_absolute()) return std::unexpected(std::string("Models directory must be an absolute path."));
    if (auto taken = media_grants::take_picked_folder(picked, window, target); !taken) return std::unexpected(taken.error());
    auto previous = daemon_models_dir();
    if (!previous) return std::unexpected(previous.error());
    fs::path current(*previous);
    if (folder_spelling(current) == folder_spelling(target)) {
        return desktop::ModelsDirMigrationResult{*previous, trimmed, 0};
    }
    // A move here killed mid-copy left a staging file as large as a pack; the folders it made for
    // it go too once empty, so the folder can be chosen again.
    if (pack_import::remove_store_staging_files_of_dead_writers(target) > 0) model_store::remove_empty_store_folders(target);
    if (auto accepted = check_migration_target(target); !accepted) return std::unexpected(accepted.error());
    if (auto made = create_folder_chain(target, trimmed); !made) return std::unexpected(made.error());
    if (auto r = check_directory_writable(target); !r) return std::unexpected(r.error());

    auto write_config = [&]() {
        return update_config([&](config::VestralConfig& engine) { engine.models_dir = target; });
    };
    auto emit = [&](const MigrationProgress& p) {
        if (!host.emit) return;
        json::Writer w;
        w.begin_object();
        w.key("filesDone");
        w.u64(p.files_done);
        w.key("filesTotal");
        w.u64(p.files_total);
        w.key("bytesDone");
        w.u64(p.bytes_done);
        w.key("bytesTotal");
        w.u64(p.bytes_total);
        w.end_object();
        host.emit("vestral://models-dir-migration-progress", w.take());
    };
    // A current folder that does not exist holds no files: the new one is marked and recorded.
    auto moved = migrate_models_dir(current, target, emit, write_config);
    if (!moved) return std::unexpected(moved.error());
    const uint32_t count = *moved;
    desktop_log::append_desktop_log_line(
        "sidecar: models_dir migrated (" + std::to_string(count) + " files moved), config updated", false);
    return desktop::ModelsDirMigrationResult{*previous, trimmed, count};
}

}  // namespace vestral::sidecar
