#pragma once
// A connection to an X server that goes away ends only its user (a listener, the clipboard), not
// the process: Xlib's default handlers exit. GTK's connection keeps whatever handler it has.
// The protocol errors of our connections stay with them too (x11_errors.h).
#include <atomic>

typedef struct _XDisplay Display;

namespace vestral::platform {

// A connection of our own to the session's display; nothing when there is none. `lost` is set
// when the connection fails; Xlib then fails every later call on it.
Display* open_display(std::atomic<bool>* lost);
// Closes the display, a failed one too (Xlib sends nothing on it then). A display that failed
// on another thread keeps its memory: only its socket is closed. Users of a display close it on
// the thread that noticed the failure, so it is freed whole.
void close_display(Display* display);

}  // namespace vestral::platform
