/*
 * Reads the shared atomic flag through the app's state registry, looking it up on each call.
 */
#include "startup/main_window_state.h"

#include "desktop_shell/main_window.h"
#include "dispatch/app.h"

namespace vestral::desktop {

bool main_window_shown(App& app) {
    auto* state = app.states().try_get<desktop_shell::MainWindowShownState>();
    return state != nullptr && state->shown.load();
}

}  // namespace vestral::desktop
