#pragma once
// The main-window-shown flag as start-up and deep links read it.
namespace vestral::desktop {

class App;

// True once the front end (or the fail-safe) has reported the main window shown; false while
// the flag is not registered.
bool main_window_shown(App& app);

}  // namespace vestral::desktop
