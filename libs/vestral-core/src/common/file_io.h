#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace vestral {

// The size cap of the JSON documents the program stores (settings, selections, refs).
inline constexpr std::uint64_t kStoredDocumentMaxBytes = 16ull << 20;
// Modes of what a program keeps for its user alone: its own documents, logs and folders.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Opens a file for reading without blocking (a FIFO in its place would otherwise wait for a
// writer) and refuses anything that is not a regular file.
std::expected<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, int extra_flags = 0);

// Opens a regular file to append to, created with `mode` (less the umask) when missing. Anything
// else in its place is refused, and the open does not block on it (a FIFO would wait for a
// reader); the descriptor then blocks as usual.
std::expected<UniqueFd, IoError> open_regular_file_to_append(const std::filesystem::path& path, unsigned mode);

// Reads a whole regular file. The open does not block, so a FIFO in its place is refused
// ("not a regular file") instead of waited on; a file above max_bytes is refused too.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path,
                                              std::uint64_t max_bytes = kStoredDocumentMaxBytes);

// Reads a whole file that must be UTF-8 text; other bytes fail with
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes = kStoredDocumentMaxBytes);

// Creates a folder and every missing parent, each new one with `mode` (less the umask); an
// existing folder is fine and keeps its mode.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path, unsigned mode = 0777);

}  // namespace vestral
