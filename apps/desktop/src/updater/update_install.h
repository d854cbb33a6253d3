#pragma once
// Installing on Linux: the verified artifact is staged beside the running executable as
// "{executable}.update" and moved over it when the application relaunches.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace vestral::desktop {

std::filesystem::path staged_update_path(const std::filesystem::path& executable);

std::expected<void, std::string> stage_update(const std::filesystem::path& executable, std::string_view version,
                                              std::string_view bytes);

// The staging files of the write that stages an update, when a crash cut it short: those this
// user owns, of writers that no longer run, beside the executable. How many went.
std::size_t remove_stale_staging_files_beside(const std::filesystem::path& executable);

// Moves a staged update over the executable; false when none is staged.
std::expected<bool, IoError> apply_staged_update(const std::filesystem::path& executable);

// Replaces this process with a fresh start of `executable`; returns only on failure.
std::string exec_application(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace vestral::desktop
