#pragma once
// Copying a user's file into a file of the store's own, read through a descriptor and never
// mapped. Another program may change the user's file meanwhile: the copy then is refused.
#include <sys/stat.h>

#include <expected>
#include <filesystem>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace vestral::pack_import {

// A user's regular file, opened without following a link, with its state when it was opened.
struct CopySource {
    UniqueFd fd;
    struct stat opened {};
};
std::expected<CopySource, IoError> open_copy_source(const std::filesystem::path& path);

struct SourceCopyError {
    IoError io;
    bool changed = false;  // the source's size or modification time is not what it was when opened
};

// Copies `source` into a new file `to` that only its user may read or write (created, never
// replaced), whatever the source's mode: others who may write the source must not get a way to
// change the copy after it was checked.
std::expected<void, SourceCopyError> copy_to_private_file(const CopySource& source, const std::filesystem::path& to);

}  // namespace vestral::pack_import
