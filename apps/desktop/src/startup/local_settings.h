#pragma once
// desktop-local-settings.json: the front end's own preferences mirrored from its local storage,
// one JSON object of text values in the home directory.
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace vestral::desktop {

using LocalSettings = std::map<std::string, std::string>;

inline constexpr char kLocalSettingsFileName[] = "desktop-local-settings.json";

// The stored object, or nothing when there is no usable file; an error only without a home.
std::expected<std::optional<LocalSettings>, std::string> desktop_local_settings_load();

// Sets `key` (a null value removes it) and replaces the file; a damaged file is replaced by one
// holding only the new key.
std::expected<void, std::string> desktop_local_settings_set(const std::string& key, const std::optional<std::string>& value);

}  // namespace vestral::desktop
