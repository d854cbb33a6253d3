#pragma once
// What the media-grant commands need of the shell: the scopes through which granted files
// become reachable to the pages, the open-file dialog, the clipboard's files, and the
// recordings folder.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media_grants/media_grant_commands.h"

namespace vestral::desktop {

struct MediaHost {
    media_grants::MediaScopes scopes;
    media_grants::MediaPicker picker;
    // The shell saw the user press the paste key in the window `label`.
    std::function<void(std::string_view label)> paste_pressed;
    // The files on the clipboard, for a fresh press of the main window's only, once per press.
    std::function<std::vector<std::string>()> pasted_files;
    std::function<std::filesystem::path()> recordings_dir;
    // Ends the picks still waiting for the dialog; called once the event loop has ended.
    std::function<void()> end_picks;
    // Lets picks show the dialog again when the run went on after that end.
    std::function<void()> reopen_picks;
};

}  // namespace vestral::desktop
