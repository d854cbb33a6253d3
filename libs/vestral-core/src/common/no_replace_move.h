#pragma once
// Moving a finished file to its final name only where no entry holds that name yet, so that a
// file another writer put there is never replaced.
#include <expected>
#include <filesystem>

#include "common/io_error.h"

namespace vestral {

// Moves the file `from` to `to`; where `to` exists, fails with EEXIST and leaves both as they
// are. A file system that cannot rename on these terms (FUSE ones, older network mounts) gets
// `to` claimed by an exclusive create and `from` renamed over that claim; a failed rename takes
// the claim away again.
std::expected<void, IoError> move_file_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vestral
