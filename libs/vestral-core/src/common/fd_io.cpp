/*
 * Wraps fstat, read, pread, write and readdir so that partial transfers and interrupted calls are
 * dealt with in one place and failures come back as an IoError. regular_file_size is the gate that
 * read_regular_fd passes before it reads a byte. Nothing here closes a descriptor the caller
 * passes in.
 */
#include "common/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace vestral {

std::expected<FileGeneration, IoError> file_generation(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
    return FileGeneration{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::expected<std::uint64_t, IoError> regular_file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other("not a regular file"));
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::string, IoError> read_regular_fd(int fd, std::uint64_t max_bytes) {
    auto size = regular_file_size(fd);
    if (!size) return std::unexpected(size.error());
    const auto too_large = [&] { return IoError::other(fmt::format("file is larger than {} bytes", max_bytes)); };
    if (*size > max_bytes) return std::unexpected(too_large());
    // Taken at the stated size up front: growing by doubling would touch twice a large file's bytes.
    std::string out;
    // The check above has bounded the size by max_bytes, so this cannot reserve more than the
    // caller allowed.
    out.reserve(static_cast<size_t>(*size));
    char buf[65536];
    // Runs to the end of the file, not to the stated size. Since `out` never grows past max_bytes,
    // the subtraction below cannot wrap: with a limit of 10 and 8 bytes held, a read of 3 exceeds
    // the remaining 2 and fails.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::last());
        }
        if (n == 0) return out;
        // The size seen by fstat can be stale (a growing file, or one the kernel sizes as 0).
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) return std::unexpected(too_large());
        out.append(buf, static_cast<size_t>(n));
    }
}

std::expected<std::size_t, IoError> read_at(int fd, std::uint64_t offset, std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        // pread leaves the descriptor's own offset alone, so this does not disturb a sequential
        // reader of the same descriptor.
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::last());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// After a failure a prefix of `bytes` may already have been written; the error does not say how
// much.
std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::last());
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::vector<std::string>, IoError> list_directory_names(int dir_fd) {
    // fdopendir takes over the descriptor it gets, so it gets its own, reading from the start.
    int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return std::unexpected(IoError::last());
    DIR* raw = ::fdopendir(own);
    if (raw == nullptr) {
        // Taken before close, which may overwrite errno.
        IoError error = IoError::last();
        ::close(own);
        return std::unexpected(error);
    }
    // From here on closedir releases both the stream and `own`, on every return path.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno untouched at the
        // end, so only a cleared errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(IoError::last());
            break;
        }
        std::string_view name = entry->d_name;
        // Copied into a string because the entry's storage may be reused by the next readdir.
        if (name != "." && name != "..") names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vestral
