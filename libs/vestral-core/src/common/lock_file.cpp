/*
 * Takes flock locks on a file opened for the purpose. Both public functions go through lock_with
 * and differ only in whether flock waits.
 */
#include "common/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vestral {

namespace {

std::expected<ExclusiveFileLock, IoError> lock_with(const std::filesystem::path& path, int op,
                                                    auto make) {
    // O_NOFOLLOW: a planted link must not redirect the lock (or its creation) elsewhere.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(IoError::last());
    UniqueFd owned(fd);
    // A signal can interrupt the wait, which then starts again; with LOCK_NB a held lock ends the
    // loop with EWOULDBLOCK.
    while (::flock(owned.get(), op) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
    }
    return make(std::move(owned));
}

}  // namespace

// Each call opens the file anew, so a second acquire of the same path waits even within the
// process that holds the lock.
std::expected<ExclusiveFileLock, IoError> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
    return lock_with(path, LOCK_EX, [](UniqueFd fd) { return ExclusiveFileLock(std::move(fd)); });
}

std::expected<ExclusiveFileLock, IoError> ExclusiveFileLock::try_acquire(
    const std::filesystem::path& path) {
    return lock_with(path, LOCK_EX | LOCK_NB, [](UniqueFd fd) { return ExclusiveFileLock(std::move(fd)); });
}

ExclusiveFileLock::~ExclusiveFileLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace vestral
