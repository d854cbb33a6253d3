#include "tray_menu/tray_locale.h"

#include "common/env.h"
#include "common/text.h"

namespace vestral::tray_menu {

std::string tray_menu_locale(const std::optional<std::map<std::string, std::string>>& local_settings) {
    std::string locale = "en";
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = env_var(name);
        // Only the first two characters matter, and no non-ASCII character lower-cases to 'z'
        // or 'h', so ASCII lower-casing decides as full Unicode lower-casing would.
        if (value && is_valid_utf8(*value) && to_ascii_lower(*value).starts_with("zh")) {
            locale = "zh-CN";
            break;
        }
    }
    if (local_settings) {
        if (auto it = local_settings->find("vestral-locale"); it != local_settings->end()) {
            if (it->second == "en" || it->second == "zh-CN") locale = it->second;
        }
    }
    return locale;
}

}  // namespace vestral::tray_menu
