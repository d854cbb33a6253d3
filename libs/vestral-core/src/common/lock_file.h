#pragma once
// Exclusive advisory locks on `.lock` files, shared between processes (flock). The lock is
// held while the object lives; the lock file itself is left in place.
#include <expected>
#include <filesystem>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace vestral {

class ExclusiveFileLock {
public:
    // Creates the lock file when missing and blocks until the lock is held.
    static std::expected<ExclusiveFileLock, IoError> acquire(const std::filesystem::path& path);
    // Returns an error with EWOULDBLOCK when another holder has it.
    static std::expected<ExclusiveFileLock, IoError> try_acquire(const std::filesystem::path& path);

    ExclusiveFileLock(ExclusiveFileLock&&) noexcept = default;
    ExclusiveFileLock& operator=(ExclusiveFileLock&&) noexcept = default;
    ~ExclusiveFileLock();

private:
    explicit ExclusiveFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace vestral
