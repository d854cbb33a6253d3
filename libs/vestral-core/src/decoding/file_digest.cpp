/*
 * Hashes a file through the shared SHA-256 helper and turns any failure into a PathHashFailed
 * error that carries the path and the helper's own message.
 */
#include "decoding/file_digest.h"

#include <fcntl.h>

#include "common/sha256.h"

namespace vestral::decoding {

std::expected<FileDigest, ShortAudioReceiptError> hash_file_sha256(const std::filesystem::path& path) {
    auto hashed = sha256_of_regular_file(path, O_NOFOLLOW);
    if (!hashed) return std::unexpected(ShortAudioReceiptError{ShortAudioReceiptError::Kind::PathHashFailed, path.string(), hashed.error().to_string()});
    return FileDigest{hashed->byte_count, std::move(hashed->hex)};
}

}  // namespace vestral::decoding
