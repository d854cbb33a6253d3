#pragma once
// One top-level window as the overlay placement sees it: geometry in physical pixels, size
// requests in logical pixels, stacking and input. Failures read as nothing and are otherwise
// dropped, as placement never reports an error.
#include <cstdint>
#include <optional>

namespace vestral::platform {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct Monitor {
    PhysicalPosition position;  // top-left corner of the full bounds
    PhysicalSize size;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
};

class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;
    virtual std::optional<PhysicalPosition> outer_position() = 0;
    virtual std::optional<PhysicalSize> outer_size() = 0;
    virtual std::optional<double> scale_factor() = 0;
    virtual std::optional<Monitor> current_monitor() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;

    virtual void set_logical_size(double width, double height) = 0;
    virtual void set_outer_position(PhysicalPosition position) = 0;
    virtual void set_always_on_top(bool on) = 0;
    virtual void set_visible_on_all_workspaces(bool on) = 0;
    // Click-through when true.
    virtual void set_ignore_cursor_events(bool ignore) = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Hands the window to the window manager to move with the pointer, its primary button held.
    virtual void begin_move_drag() = 0;
};

}  // namespace vestral::platform
