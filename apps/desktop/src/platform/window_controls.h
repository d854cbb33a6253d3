#pragma once
// The window operations the window facility offers, by window label. Positions are physical
// pixels. Each returns false (or nothing) when the window does not exist. Main thread only.
#include <optional>
#include <string_view>

#include "platform/overlay_window.h"

namespace vestral::platform {

enum class WindowTheme : unsigned char { Light, Dark };

class WindowControls {
public:
    virtual ~WindowControls() = default;
    // Asks the window to close, as its close button would.
    virtual bool close(std::string_view label) = 0;
    virtual std::optional<bool> is_maximized(std::string_view label) = 0;
    virtual bool minimize(std::string_view label) = 0;
    virtual bool toggle_maximize(std::string_view label) = 0;
    virtual std::optional<PhysicalPosition> outer_position(std::string_view label) = 0;
    virtual std::optional<double> scale_factor(std::string_view label) = 0;
    virtual bool set_position(std::string_view label, PhysicalPosition position) = 0;
    // Nothing follows the system's theme.
    virtual bool set_theme(std::string_view label, std::optional<WindowTheme> theme) = 0;
    // Moves the window with the pointer while its button stays pressed.
    virtual bool start_dragging(std::string_view label) = 0;
};

}  // namespace vestral::platform
