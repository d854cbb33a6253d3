#pragma once
// The desktop's global shortcuts: a key combination registered system-wide whose presses and
// releases reach a handler whatever window has the focus. Texts are "Modifier+...+Key"; the
// display texts of failures are the facility's own.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace vestral::platform {

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual std::expected<void, std::string> parse(std::string_view text) = 0;
    virtual bool is_registered(std::string_view text) = 0;
    virtual std::expected<void, std::string> unregister(std::string_view text) = 0;
    // `handler` runs on the facility's thread with true for a press, false for the release.
    virtual std::expected<void, std::string> register_shortcut(std::string_view text, std::function<void(bool pressed)> handler) = 0;
};

}  // namespace vestral::platform
