#pragma once
// Launching the application when the user logs in.
#include <expected>
#include <string>

namespace vestral::platform {

class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual std::expected<bool, std::string> is_enabled() = 0;
    virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
};

}  // namespace vestral::platform
