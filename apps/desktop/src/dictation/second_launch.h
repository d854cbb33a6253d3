#pragma once
// A second launch that finds no main window builds it again from the manifest, then shows and
// focuses it. GTK builds windows on the event-loop thread only, where the second launch
// already arrives, so no thread of its own is started.
#include "platform/window_shell.h"

namespace vestral::dictation {

void rebuild_main_window_after_second_launch(platform::WindowShell& shell);

}  // namespace vestral::dictation
