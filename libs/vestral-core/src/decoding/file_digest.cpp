#include "decoding/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <span>

#include "common/io_error.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace vestral::decoding {

namespace {

ShortAudioReceiptError hash_failed(const std::filesystem::path& path, std::string cause) {
    return {ShortAudioReceiptError::Kind::PathHashFailed, path.string(), std::move(cause)};
}

}  // namespace

std::expected<FileDigest, ShortAudioReceiptError> hash_file_sha256(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(hash_failed(path, IoError::last().to_string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(hash_failed(path, IoError::last().to_string()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(hash_failed(path, "not a regular file"));
    Sha256 sha;
    FileDigest digest;
    std::array<unsigned char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(hash_failed(path, IoError::last().to_string()));
        }
        if (n == 0) break;
        sha.update(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(n)));
        const auto chunk = static_cast<std::uint64_t>(n);
        digest.byte_count = chunk > std::numeric_limits<std::uint64_t>::max() - digest.byte_count
                                ? std::numeric_limits<std::uint64_t>::max()
                                : digest.byte_count + chunk;
    }
    digest.sha256 = hex_lower(sha.finish());
    return digest;
}

}  // namespace vestral::decoding
