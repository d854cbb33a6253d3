/*
 * Copies bytes from a reader callback into a newly created file, hashing them on the way so the
 * data need not be read again. The reader returns a count above 0 for data, 0 at the end and a
 * negative number on failure, with its text in read_error.
 */
#include "backend_plugin/hashed_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "common/fd_io.h"
#include "common/io_error.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace vestral::kernel::backend_plugin {

ChunkReader descriptor_reader(int fd) {
    // The descriptor is captured by value and not owned, so it must stay open as long as the
    // reader is used. A read interrupted by a signal is repeated instead of ending the copy.
    return [fd](std::span<unsigned char> buffer, std::string& read_error) -> int64_t {
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read_error = IoError::last().to_string();
            return n;
        }
    };
}

namespace {

std::unexpected<PackWriteFailure> write_failure(std::string_view step, const std::filesystem::path& target, const IoError& error) {
    return std::unexpected(PackWriteFailure{fmt::format("could not {} '{}': {}", step, target.string(), error.to_string()),
                                            is_disk_full(error.code)});
}

}  // namespace

std::expected<backend::FileDigest, PackWriteFailure> write_new_hashed_file(const std::filesystem::path& target,
                                                                           const ChunkReader& read, uint64_t max_bytes) {
    // O_EXCL makes an existing path, even a dangling link, an error, so nothing already there is
    // overwritten.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return write_failure("create", target, IoError::last());
    Sha256 hash;
    uint64_t written = 0;
    std::array<unsigned char, 1 << 16> buffer{};
    for (;;) {
        std::string read_error;
        const int64_t n = read(buffer, read_error);
        if (n < 0) return std::unexpected(PackWriteFailure{std::move(read_error)});
        if (n == 0) break;
        written += static_cast<uint64_t>(n);
        // Checked before the chunk is hashed or written, so the file never grows past max_bytes.
        // With a limit of 100, exactly 100 bytes pass and a 101st fails; fewer also pass, so the
        // caller compares size_bytes.
        if (written > max_bytes) return std::unexpected(PackWriteFailure{fmt::format("more than the expected {} bytes", max_bytes)});
        const std::span<const unsigned char> chunk(buffer.data(), static_cast<size_t>(n));
        hash.update(chunk);
        const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        if (auto put = write_all(out.get(), bytes); !put) return write_failure("write", target, put.error());
    }
    // A delayed write error can surface only at the flush, so the digest is returned after it
    // succeeds.
    if (::fsync(out.get()) != 0) return write_failure("flush", target, IoError::last());
    const auto digest = hash.finish();
    return backend::FileDigest{written, hex_lower(digest)};
}

}  // namespace vestral::kernel::backend_plugin
