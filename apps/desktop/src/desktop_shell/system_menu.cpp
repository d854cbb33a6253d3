/*
 * Passes the calling window's label to the platform's window menu and returns its result, or an
 * error if no label is given.
 */
#include "desktop_shell/system_menu.h"

namespace vestral::commands {

std::expected<void, std::string> desktop_window_show_system_menu(platform::WindowMenu& menus,
                                                                 const std::optional<std::string>& window_label) {
    if (!window_label) return std::unexpected(std::string("The calling window is not known."));
    return menus.show_window_menu(*window_label);
}

}  // namespace vestral::commands
