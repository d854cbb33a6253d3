#pragma once
// The launch-at-login commands over the platform's facility, which start-up registers with the
// single launch argument --minimized.
#include <expected>
#include <string>

#include "platform/autostart.h"

namespace vestral::desktop_shell {
inline constexpr const char* kLaunchAtLoginArgument = "--minimized";
}

namespace vestral::commands {

std::expected<bool, std::string> desktop_launch_at_login_status(platform::LaunchAtLogin& facility);
std::expected<void, std::string> desktop_set_launch_at_login(platform::LaunchAtLogin& facility, bool enabled);

}  // namespace vestral::commands
