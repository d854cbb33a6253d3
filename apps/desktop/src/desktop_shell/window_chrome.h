#pragma once
// Window chrome. The system backdrop, the acrylic accent and rounded corners are Windows
// composition effects without a Linux counterpart: the main window keeps the opaque background
// start-up gave it, overlays get square corners and no accent, and both flags stay false.
#include "platform/overlay_window.h"

namespace vestral::desktop_shell {

// Logs that the backdrop was skipped, as on a build without composition support.
void apply_window_material();
// Click-through unless interactive.
void apply_overlay_chrome(platform::OverlayWindow& overlay, bool interactive, bool acrylic);

// Whether a backdrop or an overlay accent was ever applied in this process.
bool main_window_material_active();
bool overlay_material_active();

}  // namespace vestral::desktop_shell
