#include "startup/main_window_state.h"

#include "startup/app.h"

namespace vestral::desktop {

bool main_window_shown(App&) { return false; }

}  // namespace vestral::desktop
