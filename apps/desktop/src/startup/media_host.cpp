#include "startup/media_host.h"

#include <memory>
#include <string>
#include <vector>

#include "capture/recordings.h"
#include "dispatch/app.h"
#include "media_grants/paste_presses.h"
#include "shell/facilities/file_scope.h"
#include "shell/facilities/media_assets.h"
#include "shell/facilities/shell_facilities.h"
#include "startup/shell_media_picker.h"

namespace vestral::desktop {

namespace {

// What an auto-saved transcript may be called: the formats a transcription is written in.
const std::vector<std::string> kTranscriptExtensions = {"txt", "srt", "vtt", "md", "json"};

}  // namespace

MediaHost shell_media_host(App& app) {
    MediaHost host;
    // A granted file plays in the preview, and its folder takes new transcript files (auto-saved
    // transcripts) but never a replaced one; both end with the last grant of that file.
    host.scopes.allow_asset_file = [&app](const std::filesystem::path& path) -> std::expected<void, std::string> {
        if (platform::ShellFacilities* facilities = app.shell().facilities()) {
            facilities->media_assets().allow(path);
            facilities->file_scope().allow_new_files_beside(path, kTranscriptExtensions);
        }
        return {};
    };
    host.scopes.forbid_asset_file = [&app](const std::filesystem::path& path) -> std::expected<void, std::string> {
        if (platform::ShellFacilities* facilities = app.shell().facilities()) {
            facilities->media_assets().forbid(path);
            facilities->file_scope().forbid_new_files_beside(path);
        }
        return {};
    };
    host.scopes.allow_file_access = [&app](const std::filesystem::path& path) -> std::expected<void, std::string> {
        platform::ShellFacilities* facilities = app.shell().facilities();
        if (facilities == nullptr) return std::unexpected(std::string("the shell offers no file access"));
        facilities->file_scope().allow_checked_file(path);
        return {};
    };
    auto picker = std::make_shared<ShellMediaPicker>(app.shell());
    host.picker = [picker](const media_grants::PickerText& text, const std::vector<std::string>& extensions) {
        return picker->pick(text, extensions);
    };
    // Only the main window's page takes pasted files.
    auto presses = std::make_shared<media_grants::PastePresses>();
    host.paste_pressed = [presses](std::string_view label) {
        if (label == "main") media_grants::record_paste_press(*presses, std::chrono::steady_clock::now());
    };
    host.pasted_files = [&app, presses]() -> std::vector<std::string> {
        if (!media_grants::take_paste_press(*presses, std::chrono::steady_clock::now())) return {};
        return app.shell().clipboard_files();
    };
    host.end_picks = [picker] { picker->end(); };
    host.reopen_picks = [picker] { picker->reopen(); };
    host.recordings_dir = capture::recordings_directory;
    return host;
}

}  // namespace vestral::desktop
