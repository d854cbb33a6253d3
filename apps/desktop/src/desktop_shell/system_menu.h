#pragma once
#include <expected>
#include <optional>
#include <string>

#include "platform/window_menu.h"

namespace vestral::commands {

// The window menu of the window that invoked the command.
std::expected<void, std::string> desktop_window_show_system_menu(platform::WindowMenu& menus,
                                                                 const std::optional<std::string>& window_label);

}  // namespace vestral::commands
