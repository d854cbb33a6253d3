#pragma once
// Whether an application has read the events sent to it so far. X gives no notice of another
// client reading its events, and a client looks a key's symbol up in the keyboard map as it is
// when it reads the key. Toolkits answer the window manager's ping (_NET_WM_PING) as they read
// it, after every event sent before it: its answer is that notice.
#include <chrono>

typedef struct _XDisplay Display;

namespace vestral::platform {

enum class PingAnswer {
    Answered,
    NotAsked,    // it takes no pings, has closed, or is this process and cannot answer now
    Unanswered,  // asked, and no answer came in time
};

// Pings the application of `window` (the one that had the keyboard focus as keys went to it) and
// waits for its answer until `deadline`. Our own windows answer on the main thread while it runs
// their event loop: they are not asked from that thread, nor once the loop has ended (a ping
// already asked then is given up on, as not asked). The display's other events stay queued.
PingAnswer application_caught_up(Display* display, unsigned long window, std::chrono::steady_clock::time_point deadline);

// Whether the event loop of our own windows runs: the shell says when it ends, a relaunch while it
// holds it. True until then.
void set_own_event_loop_running(bool running);
bool own_event_loop_running();

}  // namespace vestral::platform
