#pragma once
// Opening files under a store's root without following links and without leaving the root.
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace vestral {

// A segment that names an entry inside its folder: not empty, not "." or "..", no separator
// and no NUL byte.
bool is_plain_path_segment(std::string_view segment);

// Opens root (which must be a real folder, not a link), then each segment of `relative`
// in turn with O_NOFOLLOW, so a link anywhere on the way fails with ELOOP or ENOTDIR.
// `relative` must be made of plain segments; `flags` apply to the last one.
std::expected<UniqueFd, IoError> open_beneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relative, int flags);

// The same from "/" for an absolute path whose links were resolved (no "." or ".."): a folder on
// it swapped for a link since then fails the open instead of leading elsewhere. A trailing
// separator asks for a folder, as it does by name.
std::expected<UniqueFd, IoError> open_resolved_path(const std::filesystem::path& resolved, int flags);

// An absolute path with "." and ".." read lexically and its links resolved as far as it exists,
// the rest taken as written; none for a relative path or one holding a NUL.
std::optional<std::filesystem::path> resolve_as_far_as_exists(const std::filesystem::path& path);

}  // namespace vestral
