#pragma once
// The tray menu's language: "zh-CN" or "en".
#include <map>
#include <optional>
#include <string>

namespace vestral::tray_menu {

// LC_ALL, LC_MESSAGES, LANG: any one starting with "zh" (letter case ignored) selects Chinese;
// a stored "vestral-locale" of exactly "en" or "zh-CN" wins over the environment.
std::string tray_menu_locale(const std::optional<std::map<std::string, std::string>>& local_settings);

}  // namespace vestral::tray_menu
