/*
 * Turns requests for two overlay windows into steps run on the event-loop thread. The commands
 * that set a size clamp it first and capture it by value, and all of them go through post_step,
 * which finds the native window and applies the step to it. An empty success therefore means the
 * step was accepted or the window was absent, not that the window has already changed.
 */
#include "dictation/overlay_commands.h"

#include <algorithm>
#include <functional>

#include "desktop_shell/overlay_placement.h"
#include "desktop_shell/window_chrome.h"

namespace vestral::dictation {

namespace {

constexpr double kLiveOverlayWidth = 502;
constexpr double kDictationOverlayHeight = 68;
constexpr char kLoopGone[] = "the event loop is no longer running";

// Runs `step` with the overlay's native window on the event-loop thread.
std::expected<void, std::string> post_step(platform::WindowShell& shell, const char* label,
                                           std::function<void(platform::OverlayWindow&, platform::OverlayWindow*)> step) {
    if (!shell.has_window(label)) return {};
    // The closure holds `shell` by reference and `label` as a bare pointer, so both must outlive
    // the posted step; the labels passed here have static storage.
    const bool posted = shell.run_on_main([&shell, label, step = std::move(step)] {
        // Looked up again because the window may have gone since has_window was asked; the step is
        // then dropped without an error. The main window may be null.
        if (platform::OverlayWindow* overlay = shell.native_window(label)) step(*overlay, shell.native_window("main"));
    });
    if (!posted) return std::unexpected(std::string(kLoopGone));
    return {};
}

}  // namespace

// The default equals the lower bound: no width gives 240 + 22 = 262, while 500 is cut to 400 and
// gives 422.
double dictation_overlay_width(std::optional<double> width) { return std::clamp(width.value_or(240.0), 240.0, 400.0) + 22; }
double live_overlay_height(std::optional<double> height) { return std::clamp(height.value_or(102.0), 102.0, 280.0) + 22; }

std::expected<void, std::string> dictation_overlay_set_visible(platform::WindowShell& shell, bool visible, std::optional<double> width) {
    const double w = dictation_overlay_width(width);
    return post_step(shell, kDictationOverlay, [visible, w](platform::OverlayWindow& overlay, platform::OverlayWindow* main) {
        desktop_shell::apply_overlay_visibility(overlay, main, kDictationOverlay, w, kDictationOverlayHeight, visible, false, false);
    });
}

std::expected<void, std::string> live_overlay_set_visible(platform::WindowShell& shell, bool visible, std::optional<double> height) {
    const double h = live_overlay_height(height);
    return post_step(shell, kLiveOverlay, [visible, h](platform::OverlayWindow& overlay, platform::OverlayWindow* main) {
        desktop_shell::apply_overlay_visibility(overlay, main, kLiveOverlay, kLiveOverlayWidth, h, visible, true, true);
    });
}

std::expected<void, std::string> live_overlay_resize(platform::WindowShell& shell, double height) {
    // Shares the clamp of live_overlay_set_visible, so both keep one range: 50 is raised to 102
    // and gives 124.
    const double h = live_overlay_height(height);
    return post_step(shell, kLiveOverlay, [h](platform::OverlayWindow& overlay, platform::OverlayWindow* main) {
        desktop_shell::apply_live_overlay_resize(overlay, main, kLiveOverlayWidth, h);
    });
}

std::expected<void, std::string> live_overlay_begin_drag(platform::WindowShell& shell) {
    return post_step(shell, kLiveOverlay, [](platform::OverlayWindow& overlay, platform::OverlayWindow*) { overlay.begin_move_drag(); });
}

std::expected<void, std::string> live_overlay_refresh_chrome(platform::WindowShell& shell) {
    return post_step(shell, kLiveOverlay, [](platform::OverlayWindow& overlay, platform::OverlayWindow*) {
        desktop_shell::apply_overlay_chrome(overlay, true, true);
    });
}

}  // namespace vestral::dictation
