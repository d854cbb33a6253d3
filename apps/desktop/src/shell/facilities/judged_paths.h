#pragma once
// What the file facility does with a path its scope judged (absolute, links resolved at the
// check). Each reaches the path from "/" through no link at all, so a folder on it that is
// swapped for a link after the check makes the access fail instead of leading out of the scope.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/io_error.h"

namespace vestral::platform {

std::expected<std::string, IoError> read_judged_file(const std::filesystem::path& judged, std::uint64_t max_bytes);

// The entry itself: a link found at the end is described, not followed.
std::expected<struct stat, IoError> stat_judged_path(const std::filesystem::path& judged);

// Whether `named`, the page's own spelling with "." and ".." read as the scope read them, is a
// link that leads to `target`, the judged file's status.
bool named_link_leads_to(const std::filesystem::path& named, const struct stat& target);

// Replaced whole, or with `create_new` written only where nothing exists.
std::expected<void, IoError> write_judged_file(const std::filesystem::path& judged, std::string_view data, bool create_new);

}  // namespace vestral::platform
