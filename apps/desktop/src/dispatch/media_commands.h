#pragma once
// The media-grant commands as the front end calls them: each finds the grant registry, the drop
// claims and the shell's scopes through the application.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "media_grants/media_grant.h"

namespace vestral::desktop {
class App;
}

namespace vestral::dispatch {

// A task: the dialog blocks until the user closes it.
std::expected<std::optional<media_grants::MediaGrantView>, std::string> invoke_pick_media_grant(
    desktop::App& app, const std::vector<std::string>& extensions, const std::string& title, const std::string& filter_name);

std::expected<std::optional<media_grants::MediaGrantView>, std::string> invoke_paste_clipboard_media_grant(desktop::App& app);
std::expected<media_grants::MediaGrantView, std::string> invoke_claim_dropped_media_grant(desktop::App& app,
                                                                                          const std::string& path);
std::expected<std::string, std::string> invoke_allow_dropped_model_path(desktop::App& app, const std::string& path);
std::expected<media_grants::MediaGrantView, std::string> invoke_grant_saved_recording(desktop::App& app,
                                                                                      const std::string& path);
std::expected<void, std::string> invoke_revoke_media_grant(desktop::App& app, const std::string& grant_id);

}  // namespace vestral::dispatch
