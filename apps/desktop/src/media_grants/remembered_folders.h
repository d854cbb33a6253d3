#pragma once
// Folders the user picked in the shell's folder dialog, kept in the home folder across runs. The
// page may name any folder in its settings; only one the user picked is ever granted again at a
// later start (the folder transcripts are auto-saved to).
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vestral::media_grants {

inline constexpr std::string_view kRememberedFoldersFile = "picked-folders.json";
// The most recent picks are kept; older ones are dropped.
inline constexpr std::size_t kMaxRememberedFolders = 32;

// Keeps the resolved folder. Silent on failure: the pick still holds for this run.
void remember_picked_folder(const std::filesystem::path& home, const std::filesystem::path& folder);

// Whether the user once picked `folder` (compared after links are resolved).
bool was_picked_before(const std::filesystem::path& home, const std::filesystem::path& folder);

}  // namespace vestral::media_grants
