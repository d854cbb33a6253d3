#pragma once
namespace vestral::desktop {

class App;

// The setup hook: runs once on the event-loop thread after the windows exist, writing the six
// stage records as it goes.
void setup_desktop_app(App& app);

// Opaque main-window background by the window's theme ("#1c1c1e" dark, "#f5f5f7" otherwise):
// no build here carries the system backdrop that a transparent window would show.
void apply_main_window_background(App& app);

}  // namespace vestral::desktop
