/*
 * Carries an update from a file being written to the running program. StagingFile creates the
 * file, takes the bytes and gives it the staged name; apply_staged_update later checks whatever
 * regular file has that name and links it over the executable, after which exec_application can
 * start it. A StagingFile owns its file through a non-empty path_, and staging or moving it away
 * empties that path, so that one object at most removes the file. Replacement is done by rename,
 * so the target name goes from the old file to the new one in one step.
 */
#include "updater/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/env.h"
#include "common/fd_io.h"
#include "common/file_io.h"
#include "desktop_log/desktop_log.h"
#include "pack_import/dead_writer_files.h"

namespace vestral::desktop {

std::filesystem::path staged_update_path(const std::filesystem::path& executable) {
    auto staged = executable;
    staged += ".update";
    return staged;
}

// O_EXCL makes the open fail when the name is already taken, so bytes are never appended to a file
// somebody else made. The umask can narrow the 0755 given here, which is why stage() sets the mode
// again.
std::expected<StagingFile, IoError> StagingFile::beside(const std::filesystem::path& executable) {
    auto staged = staged_update_path(executable);
    auto path = staging_path_beside(staged);
    // Read back too: what was written is checked from this descriptor.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!fd.valid()) return std::unexpected(IoError::last());
    return StagingFile(std::move(fd), std::move(path), std::move(staged));
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      staged_(std::move(other.staged_)),
      size_(other.size_) {}

StagingFile& StagingFile::operator=(StagingFile&& other) noexcept {
    // Without this test, assigning an object to itself would unlink its own file. For a different
    // object, the file held so far is dropped before the new one is taken over.
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
        staged_ = std::move(other.staged_);
        size_ = other.size_;
    }
    return *this;
}

StagingFile::~StagingFile() { discard(); }

// Works on an object in any state: after staging or a move the path is empty and nothing is
// unlinked. Clearing it makes a second call harmless.
void StagingFile::discard() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

std::expected<void, IoError> StagingFile::append(std::string_view bytes) {
    if (auto written = write_all(fd_.get(), bytes); !written) return written;
    // Counted only after the whole chunk was written, so after an error size_ may be less than
    // what is on disk.
    size_ += bytes.size();
    return {};
}

std::expected<void, std::string> StagingFile::stage(std::string_view version) {
    // Executable before it is there under its name: a relaunch moves whatever is there over the program.
    if (::fchmod(fd_.get(), 0755) != 0 || ::fsync(fd_.get()) != 0 ||
        ::renameat(AT_FDCWD, path_.c_str(), AT_FDCWD, staged_.c_str()) != 0) {
        return std::unexpected(IoError::last().to_string());
    }
    // The file now belongs to the staged name, and the destructor must leave it alone. When a step
    // above fails, path_ is still set and the file goes with this object.
    path_.clear();
    (void)sync_parent_directory(staged_);
    desktop_log::append_desktop_log_line(
        fmt::format("updater: staged version {} at {}; it replaces the application on relaunch", version, staged_.string()),
        true);
    return {};
}

std::size_t remove_stale_staging_files_beside(const std::filesystem::path& executable) {
    // Other users may share the program's folder, and only their own runs know their files.
    return pack_import::remove_own_staging_files_of_dead_writers(staged_update_path(executable).parent_path());
}

bool remove_unapplied_update_beside(const std::filesystem::path& executable) {
    const auto staged = staged_update_path(executable);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link under the staged name is not regular and
    // stays, whatever it points to.
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return ::unlink(staged.c_str()) == 0;
}

namespace {

std::string not_regular(const std::filesystem::path& staged) { return fmt::format("{} is not a regular file", staged.string()); }

// Puts the file open as `fd` in place of `target` through a fresh name of its own: not the entry
// of some name, which may have changed since the file was opened.
std::expected<void, IoError> replace_with_open_file(int fd, const std::filesystem::path& target) {
    const auto fresh = staging_path_beside(target);
    const std::string open_file = fmt::format("/proc/self/fd/{}", fd);
    // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open file instead of
    // linking the entry itself. linkat cannot replace an existing name, hence the fresh name first
    // and the rename after it.
    if (::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, fresh.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return std::unexpected(IoError::last());
    }
    if (auto moved = replace_path(fresh, target); !moved) {
        ::unlink(fresh.c_str());
        return moved;
    }
    return {};
}

}  // namespace

std::expected<bool, std::string> apply_staged_update(const std::filesystem::path& executable, const StagedFileCheck& check) {
    const auto staged = staged_update_path(executable);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(staged, ec);
    // Tested before `ec`, because a missing file may set `ec` too and nothing staged is a normal
    // outcome, not an error.
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    if (status.type() != std::filesystem::file_type::regular) return std::unexpected(not_regular(staged));
    // The entry may have changed since symlink_status, so links are refused again at the open.
    // From here on the work is done on this descriptor, not on the name.
    auto fd = open_regular_file(staged, O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error().to_string());
    auto size = regular_file_size(fd->get());
    if (!size) return std::unexpected(size.error().to_string());
    if (auto checked = check(fd->get(), *size); !checked) return std::unexpected(std::move(checked.error()));
    // Afterwards the executable and the staged name may be two links to one file, so removing the
    // staged name leaves the program in place. A failed check or replacement returns earlier and
    // keeps the staged file.
    if (auto moved = replace_with_open_file(fd->get(), executable); !moved) return std::unexpected(moved.error().to_string());
    ::unlink(staged.c_str());
    (void)sync_parent_directory(executable);
    desktop_log::append_desktop_log_line(fmt::format("updater: installed the staged update over {}", executable.string()),
                                         true);
    return true;
}

std::string exec_application(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    // argv and envp hold bare pointers into `program`, `owned_args` and `env`. Each of these must
    // be complete before its pointers are taken and stay untouched until execve, since growing a
    // vector can move its strings.
    std::vector<std::string> owned_args = args;
    for (auto& a : owned_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment_for_child();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    return IoError::last().to_string();
}

}  // namespace vestral::desktop
