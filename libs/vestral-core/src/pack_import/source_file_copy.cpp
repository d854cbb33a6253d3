/*
 * Copies a user's file into a new private one and accepts the copy when the source has kept its
 * opening state. open_copy_source records that state from the descriptor, and copy_to_private_file
 * compares it with a second fstat after the last byte, so the same CopySource must serve both
 * steps.
 */
#include "pack_import/source_file_copy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/file_io.h"

namespace vestral::pack_import {

namespace {

// Size alone would miss a rewrite of equal length, so the modification time counts too, down to
// the nanosecond.
bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::expected<CopySource, IoError> open_copy_source(const std::filesystem::path& path) {
    auto fd = open_regular_file(path, O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error());
    CopySource source{std::move(*fd)};
    if (::fstat(source.fd.get(), &source.opened) != 0) return std::unexpected(IoError::last());
    return source;
}

std::expected<void, SourceCopyError> copy_to_private_file(const CopySource& source, const std::filesystem::path& to) {
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
    if (!out.valid()) return std::unexpected(SourceCopyError{IoError::last()});
    // From the start of the file whatever its descriptor's offset, counting what was copied: a
    // file cut short copies fewer bytes than it had, a file grown more.
    off_t offset = 0;
    // One sendfile may move fewer bytes than asked for, so the loop goes on until it returns 0 at
    // the end of the file.
    for (;;) {
        const ssize_t n = ::sendfile(out.get(), source.fd.get(), &offset, std::size_t{1} << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(SourceCopyError{IoError::last()});
        if (n == 0) break;
    }
    struct stat now {};
    if (::fstat(source.fd.get(), &now) != 0) return std::unexpected(SourceCopyError{IoError::last()});
    if (offset != source.opened.st_size || !same_state(source.opened, now)) return std::unexpected(SourceCopyError{IoError{}, true});
    return {};
}

}  // namespace vestral::pack_import
