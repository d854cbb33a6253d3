#pragma once
// Showing, hiding and sizing the dictation bubble and the live-captions overlay. Each command
// hands its window step to the event-loop thread; a window that does not exist is no error.
#include <expected>
#include <optional>
#include <string>

#include "platform/window_shell.h"

namespace vestral::dictation {

inline constexpr char kDictationOverlay[] = "dictation-overlay";
inline constexpr char kLiveOverlay[] = "live-overlay";

// The logical sizes: the bubble 262 to 422 wide and 68 high, the live overlay 502 wide and
// 124 to 302 high.
double dictation_overlay_width(std::optional<double> width);
double live_overlay_height(std::optional<double> height);

std::expected<void, std::string> dictation_overlay_set_visible(platform::WindowShell& shell, bool visible, std::optional<double> width);
std::expected<void, std::string> live_overlay_set_visible(platform::WindowShell& shell, bool visible, std::optional<double> height);
std::expected<void, std::string> live_overlay_resize(platform::WindowShell& shell, double height);
// The overlay page moves its window itself; the step does nothing.
std::expected<void, std::string> live_overlay_begin_drag(platform::WindowShell& shell);
std::expected<void, std::string> live_overlay_refresh_chrome(platform::WindowShell& shell);

}  // namespace vestral::dictation
