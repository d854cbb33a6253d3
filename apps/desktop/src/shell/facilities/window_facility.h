#pragma once
// "plugin:window|…": operations on the calling window. A `label` may name only that window;
// any other answers "Command {command} not allowed by ACL for window {label}". A calling window
// that is gone answers "window not found".
//   close, minimize, toggle_maximize, start_dragging {label?} -> null
//   is_maximized {label?} -> boolean
//   outer_position {label?} -> {x, y} in physical pixels
//   scale_factor {label?} -> number
//   set_position {label?, value: {"Physical": {x, y}} | {"Logical": {x, y}}} -> null
//   set_theme {label?, value: "light" | "dark" | null} -> null (null follows the system)
// Creating, showing, hiding and resizing windows are not offered.
#include "platform/window_controls.h"
#include "shell/facilities/facility.h"

namespace vestral::platform {

class WindowFacility final : public Facility {
public:
    explicit WindowFacility(WindowControls& windows) : windows_(windows) {}
    void handle(std::string_view command, manifest::UrlScope scope, dispatch::Invoke& invoke) override;

private:
    WindowControls& windows_;
};

}  // namespace vestral::platform
