#pragma once
#include "dispatch/invoke.h"

namespace vestral::dispatch {

// Routes an invoke to its command: true when it was taken (it has been or will be answered),
// false when the name has no row, in which case nothing is answered here and the bridge answers
// with command_not_found_text.
bool handle_invoke(Invoke&& invoke);

// The bridge's answer for a name that was not taken: "Command {name} not found", or for a
// listed command without its row yet "{name} is not available in this build yet.".
std::string command_not_found_text(std::string_view name);

}  // namespace vestral::dispatch
