#include "media_grants/picked_folders.h"

#include "common/safe_path.h"
#include "config/paths.h"
#include "media_grants/remembered_folders.h"

namespace vestral::media_grants {
namespace {

// The window's picks; none for a window that never picked, or one past the limit.
PathClaims* window_picks(PickedFolders& picked, std::string_view window, bool create) {
    std::lock_guard lock(picked.mutex);
    auto it = picked.by_window.find(window);
    if (it != picked.by_window.end()) return &it->second;
    if (!create || picked.by_window.size() >= kMaxPickingWindows) return nullptr;
    return &picked.by_window.try_emplace(std::string(window)).first->second;
}

}  // namespace

void record_picked_folder(PickedFolders& picked, std::string_view window, const std::filesystem::path& folder) {
    auto resolved = resolve_as_far_as_exists(folder);
    if (!resolved) return;
    if (PathClaims* claims = window_picks(picked, window, true)) record_path_claim(*claims, std::move(*resolved));
}

std::expected<void, std::string> take_picked_folder(PickedFolders& picked, std::string_view window,
                                                    const std::filesystem::path& folder) {
    auto resolved = resolve_as_far_as_exists(folder);
    // The command goes on with the folder as spelled, which the system reads following each link
    // before a "..": that reading must be the very folder too.
    std::error_code ec;
    if (resolved && std::filesystem::weakly_canonical(folder, ec) != *resolved) resolved.reset();
    PathClaims* claims = resolved ? window_picks(picked, window, false) : nullptr;
    if (claims == nullptr || !take_path_claim(*claims, *resolved)) return std::unexpected(std::string(kFolderNotPickedText));
    // The folder was picked for this command, not as the output folder, the one pick a later run
    // grants again.
    if (auto home = config::resolve_home_dir()) forget_picked_folder(*home, *resolved);
    return {};
}

}  // namespace vestral::media_grants
