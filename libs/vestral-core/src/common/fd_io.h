#pragma once
// Reading through descriptors that were opened without following links, so that what is read is
// the entry that was checked.
#include <expected>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace vestral {

// Reads from the current offset to the end.
std::expected<std::string, IoError> read_all_fd(int fd);

// The names in an open folder ("." and ".." left out), in byte order. The descriptor stays open.
std::expected<std::vector<std::string>, IoError> list_directory_names(int dir_fd);

}  // namespace vestral
