#pragma once
// SIGTERM (sent at session logout) and SIGINT end the application the way Quit does: the shell
// is asked to exit on its own thread, so shutdown is latched, the kernel is stopped and the
// process exits with status 0.
#include "platform/window_shell.h"

namespace vestral::desktop {

// Once per process, before the event loop runs; `shell` outlives the loop.
void quit_on_termination_signals(platform::WindowShell& shell);

}  // namespace vestral::desktop
