#pragma once
// Managed state owned by start-up and its inline commands, and their registration.
#include "updater/download_accel.h"

namespace vestral::desktop {

class App;

// Registers the managed state objects in their fixed order.
void register_managed_states(App& app);

// Ends the running captures as the exit does, each saving its recording on the way.
void end_captures(App& app);

}  // namespace vestral::desktop
