#pragma once
// What the media-grant commands need of the shell: the scopes through which granted files
// become reachable to the pages, the open-file dialog, and the recordings folder.
#include <filesystem>
#include <functional>

#include "media_grants/media_grant_commands.h"

namespace vestral::desktop {

struct MediaHost {
    media_grants::MediaScopes scopes;
    media_grants::MediaPicker picker;
    std::function<std::filesystem::path()> recordings_dir;
    // Ends the picks still waiting for the dialog; called once the event loop has ended.
    std::function<void()> end_picks;
    // Lets picks show the dialog again when the run went on after that end.
    std::function<void()> reopen_picks;
};

}  // namespace vestral::desktop
