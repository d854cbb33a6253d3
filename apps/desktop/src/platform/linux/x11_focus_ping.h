#pragma once
// Whether the focused application has read the events sent to it so far. X gives no notice of
// another client reading its events, and a client looks a key's symbol up in the keyboard map
// as it is when it reads the key. Toolkits answer the window manager's ping (_NET_WM_PING) as
// they read it, after every event sent before it: its answer is that notice.
#include <chrono>

typedef struct _XDisplay Display;

namespace vestral::platform {

// Pings the application whose window has the keyboard focus and waits for its answer until
// `deadline`; false when it takes no pings, is this process asked from its main thread (which
// answers for its windows), or did not answer by then. The display's other events stay queued.
bool focused_application_caught_up(Display* display, std::chrono::steady_clock::time_point deadline);

}  // namespace vestral::platform
