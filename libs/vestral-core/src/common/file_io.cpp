/*
 * Path-level file access built on the descriptor functions: a path is opened without blocking, the
 * open descriptor is checked, and the same descriptor is then used. Checking after the open means
 * that the path cannot be swapped between the two steps. read_text_file adds a UTF-8 check to
 * read_file, which opens through open_regular_file.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/fd_io.h"
#include "common/text.h"

namespace vestral {

std::expected<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, int extra_flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags));
    if (!fd.valid()) return std::unexpected(IoError::last());
    if (auto size = regular_file_size(fd.get()); !size) return std::unexpected(size.error());
    return fd;
}

std::expected<UniqueFd, IoError> open_regular_file_to_append(const std::filesystem::path& path, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode)));
    // A FIFO without a reader already fails here, with ENXIO; one that has a reader is refused by
    // the check below.
    if (!fd.valid()) return std::unexpected(IoError::last());
    if (auto size = regular_file_size(fd.get()); !size) return std::unexpected(size.error());
    // F_SETFL replaces the status flags as a set, so the current ones are read first; otherwise
    // O_APPEND would be lost along with O_NONBLOCK.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::last());
    return fd;
}

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(fd.error());
    return read_regular_fd(fd->get(), max_bytes);
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = read_file(path, max_bytes);
    // A failed read skips the check and is returned with its own error.
    if (bytes && !is_valid_utf8(*bytes)) {
        return std::unexpected(IoError::other("stream did not contain valid UTF-8"));
    }
    return bytes;
}

std::expected<void, IoError> create_dir_all(const std::filesystem::path& path, unsigned mode) {
    std::filesystem::path at;
    for (const auto& part : path.lexically_normal()) {
        at /= part;
        // A trailing slash yields an empty last part, and the root needs no creating.
        if (part.empty() || part == at.root_path()) continue;
        // EEXIST is also what a plain file in the way gives, and it also covers another process
        // creating the folder first; the check after the loop tells them apart.
        if (::mkdir(at.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
    }
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as the folder.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EEXIST));
    return {};
}

}  // namespace vestral
