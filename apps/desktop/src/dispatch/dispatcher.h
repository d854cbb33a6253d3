#pragma once
#include "dispatch/invoke.h"

namespace vestral::dispatch {

// Routes an invoke to its command: true when it was taken (it has been or will be answered),
// false when the name is not a command, in which case nothing is answered here and the bridge
// answers "Command {} not found".
bool handle_invoke(Invoke&& invoke);

// The bridge's answer for a name that was not taken.
std::string command_not_found_text(std::string_view name);

}  // namespace vestral::dispatch
