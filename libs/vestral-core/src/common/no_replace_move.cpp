#include "common/no_replace_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace vestral {
namespace {

// The claim is an empty file this call alone created (O_EXCL), so the rename replaces nothing but
// it, in one atomic step. That is as sound as a plain create: until the rename another writer
// may open the claim and write to it, exactly as it could a file just created; what it writes
// stays in the claim's own inode, which the rename takes off the name, so it never mixes with the
// moved file. Readers may see the empty claim for that moment, as they would a new file.
std::expected<void, IoError> move_over_own_claim(const std::filesystem::path& from, const std::filesystem::path& to) {
    UniqueFd claim(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!claim.valid()) return std::unexpected(IoError::last());
    struct stat made {};
    if (::fstat(claim.get(), &made) != 0) {
        const IoError error = IoError::last();
        ::unlink(to.c_str());
        return std::unexpected(error);
    }
    claim.reset();
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    const IoError error = IoError::last();
    // Only the claim made here goes: an entry another writer has since put there stays theirs.
    struct stat now {};
    if (::lstat(to.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) ::unlink(to.c_str());
    return std::unexpected(error);
}

}  // namespace

std::expected<void, IoError> move_file_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL: the file system does not take the flag; ENOSYS: the kernel has no such call.
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last());
    return move_over_own_claim(from, to);
}

}  // namespace vestral
