/*
 * Passes both commands straight to the given facility and returns its result or error unchanged,
 * keeping no state here.
 */
#include "desktop_shell/launch_at_login.h"

namespace vestral::commands {

std::expected<bool, std::string> desktop_launch_at_login_status(platform::LaunchAtLogin& facility) {
    return facility.is_enabled();
}

std::expected<void, std::string> desktop_set_launch_at_login(platform::LaunchAtLogin& facility, bool enabled) {
    return facility.set_enabled(enabled);
}

}  // namespace vestral::commands
