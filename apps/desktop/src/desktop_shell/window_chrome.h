#pragma once
// Window chrome. The system backdrop, the acrylic accent and rounded corners are Windows
// composition effects without a Linux counterpart: the main window keeps the opaque background
// start-up gave it, overlays get square corners and no accent, and both flags stay false.
#include "platform/overlay_window.h"
#include "platform/window_shell.h"

namespace vestral::desktop_shell {

// Logs that the backdrop was skipped, as on a build without composition support.
void apply_window_material();
// Click-through unless interactive.
void apply_overlay_chrome(platform::OverlayWindow& overlay, bool interactive, bool acrylic);
// Start-up chrome of the hidden overlays: the dictation bubble click-through, the live panel clickable.
void prepare_overlay_windows(platform::WindowShell& shell);

// Whether a backdrop or an overlay accent was ever applied in this process.
bool main_window_material_active();
bool overlay_material_active();

}  // namespace vestral::desktop_shell
