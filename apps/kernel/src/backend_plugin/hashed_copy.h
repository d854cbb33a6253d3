#pragma once
// Writing a pack file that did not exist before: created without following links, filled from a
// reader, hashed on the way and flushed, so the digest is that of the bytes on disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "backend/backend_digests.h"

namespace vestral::kernel::backend_plugin {

// `read` fills the buffer and returns the bytes it put there, 0 at the end, -1 on failure (with
// its text in `read_error`). More than `max_bytes` fails.
using ChunkReader = std::function<int64_t(std::span<unsigned char> buffer, std::string& read_error)>;
// Reads an open descriptor to its end.
ChunkReader descriptor_reader(int fd);

// Why a pack file was not written whole; `disk_full` when the disk, or the user's quota, had no
// room left, which no fault of the pack's bytes explains.
struct PackWriteFailure {
    std::string text;
    bool disk_full = false;
};

std::expected<backend::FileDigest, PackWriteFailure> write_new_hashed_file(const std::filesystem::path& target,
                                                                      const ChunkReader& read, uint64_t max_bytes);

}  // namespace vestral::kernel::backend_plugin
