#pragma once
// Folders the shell's folder dialog returned, held as path claims for the window whose page
// asked. A command that acts on a folder the page names (a pack to import, a new home for the
// model store) takes one pick of that window for it, and refuses a folder the user did not pick.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "media_grants/path_claims.h"

namespace vestral::media_grants {

// Only the shell's few windows pick; a window past these records nothing.
inline constexpr std::size_t kMaxPickingWindows = 8;

inline constexpr std::string_view kFolderNotPickedText =
    "This folder was not chosen in the folder dialog. Choose the folder again and retry.";

struct PickedFolders {
    std::mutex mutex;
    std::map<std::string, PathClaims, std::less<>> by_window;  // entries are never removed
};

// Silent on failure: a relative path leaves no pick.
void record_picked_folder(PickedFolders& picked, std::string_view window, const std::filesystem::path& folder);

// Uses up one pick of `folder` by `window`; the folder is no longer kept across runs.
std::expected<void, std::string> take_picked_folder(PickedFolders& picked, std::string_view window,
                                                    const std::filesystem::path& folder);

}  // namespace vestral::media_grants
