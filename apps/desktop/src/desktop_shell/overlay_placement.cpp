/*
 * Works out overlay positions in physical pixels and applies them to the windows. Showing an
 * overlay places it afresh at the bottom centre, whereas a live resize keeps its left and bottom
 * edges and falls back to a fresh placement when the old geometry cannot be read.
 */
#include "desktop_shell/overlay_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop_log/stage_record.h"
#include "desktop_shell/window_chrome.h"

namespace vestral::desktop_shell {

platform::PhysicalPosition bottom_centre_position(const platform::Monitor& monitor,
                                                  std::optional<platform::PhysicalSize> overlay_size) {
    const platform::PhysicalSize size = overlay_size.value_or(kFallbackOverlaySize);
    // The cast lets an overlay wider than the monitor give a negative difference: 600 - 720 is
    // -120, halved to -60 and raised to 0.
    const int64_t horizontal = std::max<int64_t>(0, static_cast<int32_t>(monitor.size.width - size.width) / 2);
    const auto gap = static_cast<int64_t>(static_cast<double>(monitor.size.height) * 0.1);
    // On a monitor 1080 high the gap is 108, so an overlay 200 high starts at 1080 - 308 = 772.
    const int64_t vertical = std::max<int64_t>(0, int64_t{monitor.size.height} - (int64_t{size.height} + gap));
    return {static_cast<int32_t>(monitor.position.x + horizontal), static_cast<int32_t>(monitor.position.y + vertical)};
}

int32_t anchored_top_after_resize(int32_t y, uint32_t old_height, double logical_height, double scale,
                                  std::optional<int32_t> work_area_top) {
    const double rounded = std::round(logical_height * scale);  // halves away from zero
    // Limited before the cast below, because converting a double outside the integer's range is
    // undefined.
    const double limited = std::clamp(rounded, 0.0, double(std::numeric_limits<uint32_t>::max()));
    // With y 700, old height 200 and a new height of 150 at scale 2, the top is 900 - 300 = 600. A
    // work area starting at 650 would push it down to 650, and the bottom edge with it.
    int64_t top = int64_t{y} + int64_t{old_height} - static_cast<int64_t>(limited);
    if (work_area_top && top < *work_area_top) top = *work_area_top;
    return static_cast<int32_t>(std::clamp<int64_t>(top, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

void place_overlay_window(platform::OverlayWindow& overlay, platform::OverlayWindow* main_window) {
    std::optional<platform::Monitor> monitor;
    if (main_window) monitor = main_window->current_monitor();
    if (!monitor) monitor = overlay.current_monitor();
    if (!monitor) monitor = overlay.primary_monitor();
    // With no monitor known the overlay stays where it is.
    if (!monitor) return;
    overlay.set_outer_position(bottom_centre_position(*monitor, overlay.outer_size()));
}

std::optional<int32_t> overlay_work_area_top(platform::OverlayWindow& overlay) {
    auto monitor = overlay.current_monitor();
    if (!monitor) monitor = overlay.primary_monitor();
    if (!monitor) return std::nullopt;
    return monitor->work_area_position.y;
}

void apply_live_overlay_resize(platform::OverlayWindow& overlay, platform::OverlayWindow* main_window, double width,
                               double height) {
    // Both are read before the new size is set, since the anchoring needs the old bottom edge.
    const auto position = overlay.outer_position();
    const auto size = overlay.outer_size();
    overlay.set_logical_size(width, height);
    if (!position || !size) {
        place_overlay_window(overlay, main_window);
        return;
    }
    const int32_t top = anchored_top_after_resize(position->y, size->height, height, overlay.scale_factor().value_or(1.0),
                                                  overlay_work_area_top(overlay));
    overlay.set_outer_position({position->x, top});
}

void apply_overlay_visibility(platform::OverlayWindow& overlay, platform::OverlayWindow* main_window,
                              std::string_view label, double width, double height, bool visible, bool interactive,
                              bool acrylic) {
    // The size is set even when hiding, and ahead of the placement, which reads the overlay's
    // outer size.
    overlay.set_logical_size(width, height);
    if (!visible) {
        overlay.hide();
        return;
    }
    place_overlay_window(overlay, main_window);
    overlay.set_always_on_top(true);
    overlay.set_visible_on_all_workspaces(true);
    apply_overlay_chrome(overlay, interactive, acrylic);
    overlay.show();
    // An overlay that is not interactive lets the pointer through to what lies beneath.
    overlay.set_ignore_cursor_events(!interactive);
    if (label == "dictation-overlay") desktop_log::log_startup_stage("pill", "native_shown");
}

}  // namespace vestral::desktop_shell
