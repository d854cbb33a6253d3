#pragma once
// Reading through descriptors that were opened without following links, so that what is read is
// the entry that was checked; and writing through them.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace vestral {

// Reads a regular file from the current offset to the end. A folder fails with EISDIR; anything
// else (a FIFO, a device) is refused before a byte is read, as is a file longer than max_bytes,
// so a stored document swapped for /dev/zero cannot exhaust memory.
std::expected<std::string, IoError> read_regular_fd(int fd, std::uint64_t max_bytes);
// The same refusal without reading: the file's size when it is a regular file.
std::expected<std::uint64_t, IoError> regular_file_size(int fd);

// An open file's length and modification time, to tell whether another program changed it since:
// a rewrite in place changes the time even where it keeps the length.
struct FileGeneration {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    friend bool operator==(const FileGeneration&, const FileGeneration&) = default;
};
std::expected<FileGeneration, IoError> file_generation(int fd);

// Fills `out` from `offset` on, past interrupted and partial reads; the count is short only where
// the file ends first.
std::expected<std::size_t, IoError> read_at(int fd, std::uint64_t offset, std::span<unsigned char> out);

// Writes all of `bytes` at the descriptor's offset, past interrupted and partial writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// The names in an open folder ("." and ".." left out), in byte order. The descriptor stays open.
std::expected<std::vector<std::string>, IoError> list_directory_names(int dir_fd);

}  // namespace vestral
