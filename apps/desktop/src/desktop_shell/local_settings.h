#pragma once
// desktop-local-settings.json: the front end's own preferences mirrored from its local storage,
// one JSON object of text values in the home directory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "records/desktop_settings.h"

namespace vestral::desktop {

inline constexpr char kLocalSettingsFileName[] = "desktop-local-settings.json";

// The object stored in `dir`; nothing when the file is missing, unreadable or damaged.
std::optional<DesktopLocalSettings> desktop_local_settings_path(const std::filesystem::path& dir);

// The stored object, or nothing when there is no usable file; an error only without a home.
std::expected<std::optional<DesktopLocalSettings>, std::string> desktop_local_settings_load();

// Sets `key` (a null value removes it) and replaces the file. A file that exists but cannot be
// read or is damaged is reported and left as it is, so no other key is lost.
std::expected<void, std::string> desktop_local_settings_set(const std::string& key,
                                                            const std::optional<std::string>& value);

}  // namespace vestral::desktop
