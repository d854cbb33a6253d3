#pragma once
// The tray menu's items and texts in English and Simplified Chinese.
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.h"
#include "tray_menu/tray_snapshot.h"

namespace vestral::tray_menu {

inline constexpr std::string_view kStatusItemId = "vestral-tray-status";
inline constexpr std::string_view kOpenItemId = "vestral-tray-open";
inline constexpr std::string_view kSettingsItemId = "vestral-tray-settings";
inline constexpr std::string_view kQuitItemId = "vestral-tray-quit";
inline constexpr std::string_view kGetModelsItemId = "vestral-tray-get-models";
inline constexpr std::string_view kModelItemPrefix = "vestral-tray-model:";

std::string tray_status_text(const TrayStatus& status, std::string_view locale);

// Status, separator, open, Model submenu, settings, separator, quit.
std::vector<platform::TrayMenuItem> tray_menu_items(const TrayMenuSnapshot& snapshot);

}  // namespace vestral::tray_menu
