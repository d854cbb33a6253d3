#pragma once
// Placing the overlays ("live-overlay", "dictation-overlay") near the bottom centre of a monitor
// and showing or hiding them. Runs on the event-loop thread.
#include <optional>
#include <string_view>

#include "platform/overlay_window.h"

namespace vestral::desktop_shell {

// Assumed when an overlay's own outer size cannot be read.
inline constexpr platform::PhysicalSize kFallbackOverlaySize{720, 200};

// Centred horizontally, its bottom edge a tenth of the monitor's height above the monitor's
// bottom edge; never left of or above the monitor's full bounds.
platform::PhysicalPosition bottom_centre_position(const platform::Monitor& monitor,
                                                  std::optional<platform::PhysicalSize> overlay_size);

// The new top edge that keeps the bottom edge where it was, clamped to the work area's top.
int32_t anchored_top_after_resize(int32_t y, uint32_t old_height, double logical_height, double scale,
                                  std::optional<int32_t> work_area_top);

// The monitor of the main window, else the overlay's own, else the primary one.
void place_overlay_window(platform::OverlayWindow& overlay, platform::OverlayWindow* main_window);
std::optional<int32_t> overlay_work_area_top(platform::OverlayWindow& overlay);
void apply_live_overlay_resize(platform::OverlayWindow& overlay, platform::OverlayWindow* main_window, double width,
                               double height);
void apply_overlay_visibility(platform::OverlayWindow& overlay, platform::OverlayWindow* main_window,
                              std::string_view label, double width, double height, bool visible, bool interactive,
                              bool acrylic);

}  // namespace vestral::desktop_shell
