#pragma once
// The window manager's own menu of a window (restore, move, size, minimise, maximise, close).
#include <expected>
#include <string>
#include <string_view>

namespace vestral::platform {

class WindowMenu {
public:
    virtual ~WindowMenu() = default;
    // Opens it at the pointer; the window manager carries out the chosen entry.
    virtual std::expected<void, std::string> show_window_menu(std::string_view window_label) = 0;
};

// The error when the window manager offers no such menu.
inline constexpr std::string_view kNoWindowMenu = "GetSystemMenu returned no menu";

}  // namespace vestral::platform
