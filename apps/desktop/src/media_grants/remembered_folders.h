#pragma once
// Folders the user picked in the shell's folder dialog, kept in the home folder across runs. The
// page may name any folder in its settings; only one the user picked is ever granted again at a
// later start (the folder transcripts are auto-saved to). A pick that a command took for itself
// (a pack to import, a new home for the model store) is forgotten then.
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vestral::media_grants {

inline constexpr std::string_view kRememberedFoldersFile = "picked-folders.json";
// The most recent picks are kept; older ones are dropped.
inline constexpr std::size_t kMaxRememberedFolders = 32;

// Keeps the resolved folder. Silent on failure: the pick still holds for this run.
void remember_picked_folder(const std::filesystem::path& home, const std::filesystem::path& folder);

// Drops `folder` (compared after links are resolved) from those kept; the list is written again
// only when it held the folder.
void forget_picked_folder(const std::filesystem::path& home, const std::filesystem::path& folder);

// Whether the user once picked `folder` (compared after links are resolved).
bool was_picked_before(const std::filesystem::path& home, const std::filesystem::path& folder);

}  // namespace vestral::media_grants
