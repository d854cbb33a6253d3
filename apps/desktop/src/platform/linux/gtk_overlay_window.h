#pragma once
// A GTK top-level window as an overlay. GDK works in logical pixels; physical values are those
// times the window's (or monitor's) scale factor. Main thread only.
#include <gtk/gtk.h>

#include "platform/overlay_window.h"

namespace vestral::platform {

// A window the user may not resize: GTK holds it at its size request, so `width` × `height`
// (logical pixels) is its only size until the next call.
void fix_window_size(GtkWindow* window, int width, int height);

class GtkOverlayWindow final : public OverlayWindow {
public:
    explicit GtkOverlayWindow(GtkWindow* window) : window_(window) {}

    std::optional<PhysicalPosition> outer_position() override;
    std::optional<PhysicalSize> outer_size() override;
    std::optional<double> scale_factor() override;
    std::optional<Monitor> current_monitor() override;
    std::optional<Monitor> primary_monitor() override;

    void set_logical_size(double width, double height) override;
    void set_outer_position(PhysicalPosition position) override;
    void set_always_on_top(bool on) override;
    void set_visible_on_all_workspaces(bool on) override;
    void set_ignore_cursor_events(bool ignore) override;
    void show() override;
    void hide() override;
    void begin_move_drag() override;

private:
    GtkWindow* window_;
    struct LogicalSize {
        int width = 0;
        int height = 0;
    };
    // The size last set: the X server has it only after the next configure (and a window never
    // shown has no frame at all), while the placement that follows a resize needs it at once.
    std::optional<LogicalSize> set_size_;
};

}  // namespace vestral::platform
