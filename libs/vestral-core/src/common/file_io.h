#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.h"

namespace vestral {

// Reads a whole file. A folder is an error (EISDIR), as is any short read.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// Reads a whole file that must be UTF-8 text; other bytes fail with
// "stream did not contain valid UTF-8".
std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// Creates a folder and every missing parent; an existing folder is fine.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path);

}  // namespace vestral
