#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "common/fd_io.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace vestral {

namespace {

std::atomic<uint64_t> g_staging_counter{0};

unsigned __int128 nanos_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

}  // namespace

std::string staging_file_name(uint32_t pid, unsigned __int128 nanos_since_epoch, uint64_t counter) {
    return ".vestral-" + hex_number(pid) + "-" + hex_number(nanos_since_epoch) + "-" + hex_number(counter) + ".tmp";
}

std::optional<uint32_t> staging_file_writer_pid(std::string_view name) {
    constexpr std::string_view kPrefix = ".vestral-";
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
    std::string_view fields = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    std::optional<uint64_t> pid;
    for (int i = 0; i < 3; ++i) {
        const std::string_view field = fields.substr(0, fields.find('-'));
        const bool hex = !field.empty() && field.size() <= 32 && (field.size() == 1 || field.front() != '0') &&
                         field.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        if (!hex) return std::nullopt;
        if (i == 0) {
            if (field.size() > 8) return std::nullopt;
            pid = std::stoull(std::string(field), nullptr, 16);
        }
        fields.remove_prefix(field.size());
        if (i < 2) {
            if (!fields.starts_with('-')) return std::nullopt;
            fields.remove_prefix(1);
        }
    }
    if (!fields.empty() || *pid == 0 || *pid > 0x7FFF'FFFF) return std::nullopt;
    return static_cast<uint32_t>(*pid);
}

uint64_t next_staging_counter() { return g_staging_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::filesystem::path staging_path_beside(const std::filesystem::path& target) {
    uint64_t counter = next_staging_counter();
    auto staging = target;
    staging.replace_filename(staging_file_name(static_cast<uint32_t>(::getpid()), nanos_now(), counter));
    return staging;
}

std::expected<void, IoError> replace_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last());
    return {};
}

std::expected<void, IoError> sync_parent_directory(const std::filesystem::path& target) {
    auto parent = target.parent_path();
    if (parent.empty()) return std::unexpected(IoError::other("target path has no parent folder"));
    return sync_directory(parent);
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || ::fsync(dir.get()) != 0) return std::unexpected(IoError::last());
    return {};
}

namespace {

// Fills the open staging file, gives it `exact_mode` where one is set, flushes it and renames it
// over the target; names are taken relative to `dir` (AT_FDCWD for paths by name). The staging
// file never outlives a failure; the folder flush is left to the caller.
std::expected<void, IoError> fill_and_rename_in(int dir, UniqueFd fd, const std::filesystem::path& staging,
                                                const std::filesystem::path& target, std::string_view content,
                                                std::optional<unsigned> exact_mode = std::nullopt) {
    auto fail = [&](IoError err) {
        fd.reset();
        ::unlinkat(dir, staging.c_str(), 0);
        return std::unexpected(std::move(err));
    };
    if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
    if (exact_mode && ::fchmod(fd.get(), static_cast<mode_t>(*exact_mode)) != 0) return fail(IoError::last());
    if (::fsync(fd.get()) != 0) return fail(IoError::last());
    fd.reset();

    if (::renameat(dir, staging.c_str(), dir, target.c_str()) != 0) return fail(IoError::last());
    return {};
}

// A fresh file under `staging`: never one already there, never a link.
std::expected<UniqueFd, IoError> create_staging(int dir, const std::filesystem::path& staging, unsigned mode) {
    int raw = ::openat(dir, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (raw < 0) return std::unexpected(IoError::last());
    return UniqueFd(raw);
}

// Staged beside the target under a name of this writer's own and renamed over it.
std::expected<void, IoError> stage_and_rename_in(int dir, const std::filesystem::path& target, std::string_view content,
                                                 unsigned mode, StagedMode how = StagedMode::LessUmask) {
    const auto staging = staging_path_beside(target);
    auto fd = create_staging(dir, staging, mode);
    if (!fd) return std::unexpected(fd.error());
    return fill_and_rename_in(dir, std::move(*fd), staging, target, content,
                              how == StagedMode::Exact ? std::optional<unsigned>(mode) : std::nullopt);
}

// A rename by name, then the flush of its folder.
ReplaceOutcome with_folder_flushed(std::expected<void, IoError> renamed, const std::filesystem::path& target) {
    if (!renamed) return {false, renamed.error()};
    if (auto synced = sync_parent_directory(target); !synced) return {true, synced.error()};
    return {true, std::nullopt};
}

std::expected<void, IoError> replaced_or_error(ReplaceOutcome outcome) {
    if (!outcome.replaced) return std::unexpected(std::move(*outcome.error));
    return {};
}

}  // namespace

ReplaceOutcome stage_and_replace_file(const std::filesystem::path& target, std::string_view content, unsigned mode,
                                      StagedMode how) {
    return with_folder_flushed(stage_and_rename_in(AT_FDCWD, target, content, mode, how), target);
}

std::expected<void, IoError> write_file_atomically_through(const std::filesystem::path& target, const std::filesystem::path& staging,
                                                           std::string_view content, unsigned mode) {
    // A fresh file, not the leftover truncated: that one may be a planted link, carry a wider
    // mode, or belong to a writer still filling it.
    if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
    auto fd = create_staging(AT_FDCWD, staging, mode);
    if (!fd) return std::unexpected(fd.error());
    return replaced_or_error(with_folder_flushed(fill_and_rename_in(AT_FDCWD, std::move(*fd), staging, target, content), target));
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& target, std::string_view content, unsigned mode,
                                                   StagedMode how) {
    return replaced_or_error(stage_and_replace_file(target, content, mode, how));
}

std::expected<void, IoError> write_new_file(const std::filesystem::path& target, std::string_view content) {
    return write_new_file_at(AT_FDCWD, target.string(), content);
}

std::expected<void, IoError> write_file_atomically_at(int dir_fd, const std::string& name, std::string_view content,
                                                      unsigned mode) {
    // A file the user already has keeps who may read it: a transcript they made private must
    // not become readable by others when it is saved again.
    struct stat existing {};
    const bool replaces_file = ::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
    const auto renamed = replaces_file ? stage_and_rename_in(dir_fd, name, content, existing.st_mode & 0777, StagedMode::Exact)
                                       : stage_and_rename_in(dir_fd, name, content, mode);
    if (!renamed) return renamed;
    // An O_PATH descriptor cannot be flushed; the folder is opened for reading through it. A
    // late flush failure is dropped, as by name.
    UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) (void)::fsync(folder.get());
    return {};
}

std::expected<void, IoError> write_new_file_at(int dir_fd, const std::string& name, std::string_view content) {
    // O_EXCL rather than a staged link: it works on every file system a user's media may sit on.
    int raw = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (raw < 0) return std::unexpected(IoError::last());
    UniqueFd fd(raw);
    auto written = write_all(fd.get(), content);
    if (written && ::fsync(fd.get()) != 0) written = std::unexpected(IoError::last());
    if (!written) {
        fd.reset();
        ::unlinkat(dir_fd, name.c_str(), 0);
    }
    return written;
}

}  // namespace vestral
