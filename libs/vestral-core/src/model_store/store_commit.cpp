#include "model_store/store_commit.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include <fmt/format.h>

#include "backend/content_object.h"
#include "backend/portable_path.h"
#include "common/atomic_write.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/utf8_lossy.h"
#include "json/record.h"
#include "model_store/content_object_check.h"
#include "model_store/installed_pack_json.h"
#include "model_store/store_marker.h"

namespace vestral::model_store {

namespace {

namespace fs = std::filesystem;
using K = StoreCommitError::Kind;

std::unexpected<StoreCommitError> fail(K kind, std::string message) { return std::unexpected(StoreCommitError{kind, std::move(message)}); }

std::unexpected<StoreCommitError> io_fail(const fs::path& path, const IoError& e) {
    return std::unexpected(
        StoreCommitError{K::Io, fmt::format("could not read or write immutable model content '{}': {}", utf8_lossy(path.native()), e.to_string()), e.code});
}

std::unexpected<StoreCommitError> changed(const fs::path& path) {
    return fail(K::Changed, fmt::format("immutable model content changed while being admitted: {}", utf8_lossy(path.native())));
}

// The same file, unchanged since `before` was taken.
bool same_file(const struct stat& before, const struct stat& now) {
    return before.st_dev == now.st_dev && before.st_ino == now.st_ino && before.st_size == now.st_size &&
           before.st_mtim.tv_sec == now.st_mtim.tv_sec && before.st_mtim.tv_nsec == now.st_mtim.tv_nsec;
}

// Creates each missing folder of `relative` under `root`; an existing entry must be a real folder.
std::expected<void, StoreCommitError> make_real_dirs(const fs::path& root, const fs::path& relative) {
    fs::path at = root;
    for (const auto& segment : relative) {
        at /= segment;
        if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return io_fail(at, IoError::last());
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return io_fail(at, IoError::other("not a real directory"));
        }
    }
    return {};
}

// Lets a test stop the process between the object move and the reference write.
void crash_point_before_ref() {
    if (env_var_non_empty("VESTRAL_TEST_CRASH_BEFORE_STORE_REF")) ::raise(SIGKILL);
}

std::mutex commit_lock;

std::expected<void, StoreCommitError> check_names(const InstalledPack& record) {
    if (auto named = check_store_name("model id", record.model_id); !named) return fail(K::InvalidRecord, named.error());
    if (auto named = check_store_name("quant", record.quant, ".json"); !named) return fail(K::InvalidRecord, named.error());
    return {};
}

std::expected<void, StoreCommitError> check_digest(const std::string& sha256) {
    if (backend::is_lower_hex_sha256(sha256)) return {};
    return fail(K::InvalidRecord, "immutable model content digest must be a lowercase SHA-256 hex string: " + sha256);
}

fs::path reference_path(const fs::path& models_dir, const InstalledPack& record) {
    return models_dir / "refs" / record.model_id / (record.quant + ".json");
}

// The record already referenced for `record`'s model and quant when it names the same content;
// other content there is a conflict. Called with the commit lock held.
std::expected<std::optional<InstalledPack>, StoreCommitError> same_reference(const fs::path& models_dir, const InstalledPack& record) {
    auto text = read_file(reference_path(models_dir, record));
    if (!text) return std::nullopt;
    auto existing = parse_installed_pack(*text);
    if (!existing) return std::nullopt;
    if (existing->sha256 != record.sha256) {
        return fail(K::Conflict, fmt::format("model '{}' is already installed as quant '{}' with other content", record.model_id, record.quant));
    }
    return std::move(*existing);
}

std::expected<void, StoreCommitError> write_reference(const fs::path& models_dir, const InstalledPack& record) {
    if (auto made = make_real_dirs(models_dir, fs::path("refs") / record.model_id); !made) return made;
    const fs::path ref = reference_path(models_dir, record);
    if (auto written = write_file_atomically(ref, json::to_text(record, json::Style::Pretty)); !written) {
        return io_fail(ref, written.error());
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_store_name(std::string_view label, std::string_view value, std::string_view suffix) {
    if (auto safe = backend::validate_safe_relative_path(label, value); !safe) return safe;
    if (value.find('/') != std::string_view::npos) return std::unexpected(fmt::format("{} '{}' must be a single name, without '/'", label, value));
    if (const std::size_t most = NAME_MAX - suffix.size(); value.size() > most) {
        return std::unexpected(fmt::format("{} '{}' must be at most {} bytes long", label, value, most));
    }
    // The start-up sweep takes such an entry for a dead writer's staging file and removes it.
    if (staging_file_writer_pid(std::string(value) + std::string(suffix))) {
        return std::unexpected(fmt::format("{} '{}' must not take the form of a temporary file's name", label, value));
    }
    return {};
}

std::expected<InstalledPack, StoreCommitError> commit_pack_to_store(const fs::path& models_dir, const fs::path& staged, InstalledPack record,
                                                                    std::optional<std::string> verified_sha256) {
    if (auto named = check_names(record); !named) return std::unexpected(named.error());
    UniqueFd file(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return io_fail(staged, IoError::last());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return io_fail(staged, IoError::last());
    if (!S_ISREG(st.st_mode)) return io_fail(staged, IoError::other("not a regular file"));
    if (verified_sha256) {
        if (auto digest = check_digest(*verified_sha256); !digest) return std::unexpected(digest.error());
        record.sha256 = std::move(*verified_sha256);
    } else {
        auto digest = sha256_hex_of_fd(file.get());
        if (!digest) return io_fail(staged, digest.error());
        struct stat hashed {};
        if (::fstat(file.get(), &hashed) != 0) return io_fail(staged, IoError::last());
        if (!same_file(st, hashed)) return changed(staged);
        record.sha256 = *digest;
    }
    // Flushed before any reference can name it: a copy still in the page cache could be cut
    // short by a power cut while the reference stays.
    if (::fsync(file.get()) != 0) return io_fail(staged, IoError::last());
    file = UniqueFd();
    record.size_bytes = static_cast<std::uint64_t>(st.st_size);
    const fs::path object_relative = backend::content_object_relative_path(record.sha256);
    const fs::path object = models_dir / object_relative;
    record.path = object.string();

    std::lock_guard guard(commit_lock);
    auto existing = same_reference(models_dir, record);
    if (!existing) return std::unexpected(existing.error());
    // Only an object that still holds this content is kept; one cut short or changed (by an
    // interrupted copy, say) is replaced by the verified file.
    const bool stored = content_object_holds(models_dir, record.sha256, record.size_bytes);
    if (*existing && stored) {
        ::unlink(staged.c_str());
        (*existing)->path = object.string();
        return std::move(**existing);
    }
    if (auto made = make_real_dirs(models_dir, object_relative.parent_path()); !made) return std::unexpected(made.error());
    // Same content already stored: that object is kept, and the staged copy goes once referenced.
    struct stat object_st {};
    if (!stored) {
        if (::rename(staged.c_str(), object.c_str()) != 0) return io_fail(object, IoError::last());
        if (::lstat(object.c_str(), &object_st) != 0 || !same_file(st, object_st)) {
            // Another file took the staged name after it was opened and hashed: it must not stay
            // under a digest it does not have.
            ::unlink(object.c_str());
            return changed(staged);
        }
    }
    // A failure from here on hands the staged file back, so its writer can retry the commit
    // without producing the pack again.
    auto give_back = [&](StoreCommitError error) {
        if (!stored) (void)::rename(object.c_str(), staged.c_str());
        return std::unexpected(std::move(error));
    };
    if (auto synced = sync_directory(object.parent_path()); !synced) return give_back(io_fail(object.parent_path(), synced.error()).error());
    crash_point_before_ref();
    if (auto written = write_reference(models_dir, record); !written) return give_back(written.error());
    if (stored) ::unlink(staged.c_str());
    // Hashed as it was written: the listing need not read it again.
    if (!stored) remember_content_sha256(models_dir, record.sha256, object_st, record.sha256);
    // The pack is stored either way; without the mark only a later move into this folder is refused.
    (void)mark_model_store(models_dir);
    return record;
}

std::expected<std::optional<InstalledPack>, StoreCommitError> reference_stored_content(const fs::path& models_dir, InstalledPack record,
                                                                                       std::string sha256, std::uint64_t size_bytes) {
    if (auto named = check_names(record); !named) return std::unexpected(named.error());
    if (auto digest = check_digest(sha256); !digest) return std::unexpected(digest.error());
    if (!content_object_holds(models_dir, sha256, size_bytes)) return std::nullopt;
    const fs::path object = models_dir / backend::content_object_relative_path(sha256);
    record.sha256 = std::move(sha256);
    record.size_bytes = size_bytes;
    record.path = object.string();

    std::lock_guard guard(commit_lock);
    auto existing = same_reference(models_dir, record);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
        (*existing)->path = object.string();
        return existing;
    }
    if (auto written = write_reference(models_dir, record); !written) return std::unexpected(written.error());
    (void)mark_model_store(models_dir);
    return record;
}

}  // namespace vestral::model_store
