#pragma once
// The grant commands of the front end: pick, drop, saved recording, revoke, and a dropped model
// pack's path.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_grants/media_grant_registry.h"
#include "media_grants/native_drop_claims.h"

namespace vestral::media_grants {

// The native open-file dialog's answer.
struct PickerAnswer {
    enum class Kind { Cancelled, NoAnswer, NotNativePath, Picked };
    Kind kind = Kind::Cancelled;
    std::filesystem::path path;
};
// The dialog's words, in the language of the page that asks.
struct PickerText {
    std::string title;
    std::string filter_name;
};
// Shows the dialog for one file under one filter; blocks until it closes.
using MediaPicker = std::function<PickerAnswer(const PickerText& text, const std::vector<std::string>& extensions)>;

// Trimmed, leading dots removed, lower-cased; 1 to 16 ASCII letters or digits each, 1 to 64 entries.
std::expected<std::vector<std::string>, std::string> validate_picker_extensions(const std::vector<std::string>& entries);

std::expected<std::optional<MediaGrantView>, std::string> pick_media_grant(MediaGrantRegistry& registry,
                                                                           const MediaScopes& scopes,
                                                                           const MediaPicker& picker,
                                                                           const std::vector<std::string>& extensions,
                                                                           const PickerText& text);

// A dropped file granted; only a grant made uses up the drop's claim, a refusal leaves it.
std::expected<MediaGrantView, std::string> claim_dropped_media_grant(NativeDropClaims& claims,
                                                                     MediaGrantRegistry& registry,
                                                                     const MediaScopes& scopes, const std::string& path);

// The first regular file among the copied paths, granted as a picked file would be; none when
// the clipboard holds no such file.
std::expected<std::optional<MediaGrantView>, std::string> paste_clipboard_media_grant(
    MediaGrantRegistry& registry, const MediaScopes& scopes, const std::vector<std::string>& copied_paths);

// A dropped model file allowed for reading; its claim is used up only when it is allowed.
std::expected<std::string, std::string> allow_dropped_model_path(NativeDropClaims& claims, const MediaScopes& scopes,
                                                                 const std::string& path);

// Only a saved recording lying directly in `recordings_dir` can be granted this way.
std::expected<MediaGrantView, std::string> grant_saved_recording(MediaGrantRegistry& registry,
                                                                 const MediaScopes& scopes,
                                                                 const std::filesystem::path& recordings_dir,
                                                                 const std::string& path);

}  // namespace vestral::media_grants
