#pragma once
// The SHA-256 digest of a regular file, as the short-audio receipt and catalog checks record it.
// The digest's text form is `hex_lower` of the 32 digest bytes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "decoding/short_audio_receipt_error.h"

namespace vestral::decoding {

struct FileDigest {
    std::uint64_t byte_count = 0;
    std::string sha256;  // 64 lower-case hex digits
};

// Only a regular file reached without following a final link is hashed (a pipe or device could
// end early or never); any failed read is the error, never an early end.
std::expected<FileDigest, ShortAudioReceiptError> hash_file_sha256(const std::filesystem::path& path);

}  // namespace vestral::decoding
