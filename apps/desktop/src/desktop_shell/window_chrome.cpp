/*
 * Sets the overlays' mouse behaviour: prepare_overlay_windows walks a fixed table and hands each
 * window it finds to apply_overlay_chrome, which turns the interactive flag into click-through.
 * The material functions change no window.
 */
#include "desktop_shell/window_chrome.h"

#include "desktop_log/desktop_log.h"

namespace vestral::desktop_shell {

void apply_window_material() {
    // No build number exists here, which the log reports as the unsupported case.
    desktop_log::append_desktop_log_line("window_material: backdrop skipped (os build None < 22000 or unsupported)", true);
}

void apply_overlay_chrome(platform::OverlayWindow& overlay, bool interactive, bool /*acrylic*/) {
    overlay.set_ignore_cursor_events(!interactive);
}

void prepare_overlay_windows(platform::WindowShell& shell) {
    struct Row {
        const char* label;
        bool interactive;
        bool acrylic;
    };
    for (const Row& row : {Row{"dictation-overlay", false, false}, Row{"live-overlay", true, true}}) {
        // A label without a native window gives null and is skipped, so one missing overlay does
        // not stop the other.
        if (platform::OverlayWindow* overlay = shell.native_window(row.label)) apply_overlay_chrome(*overlay, row.interactive, row.acrylic);
    }
}

bool main_window_material_active() { return false; }
bool overlay_material_active() { return false; }

}  // namespace vestral::desktop_shell
