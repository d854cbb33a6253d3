#pragma once
// `desktop-local-settings.json`: an object of text values, read whole; a repeated key keeps the
// later value. Written indented; the key order carries no meaning.
#include <map>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vestral::desktop {

using DesktopLocalSettings = std::map<std::string, std::string>;

json::Result<DesktopLocalSettings> desktop_local_settings_from_bytes(std::string_view bytes);
std::string desktop_local_settings_to_text(const DesktopLocalSettings& settings);

}  // namespace vestral::desktop
