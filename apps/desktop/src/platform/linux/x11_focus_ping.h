#pragma once
// Whether an application has read the events sent to it so far. X gives no notice of another
// client reading its events, and a client looks a key's symbol up in the keyboard map as it is
// when it reads the key. Toolkits answer the window manager's ping (_NET_WM_PING) as they read
// it, after every event sent before it: its answer is that notice.
#include <chrono>
#include <optional>

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace vestral::platform {

enum class PingAnswer {
    Answered,
    NotAsked,    // it takes no pings, has closed, or is this process and cannot answer now
    Unanswered,  // asked, and no answer came in time
};

// A ping asked and not answered yet: its answer covers every event sent to the window before `at`.
struct Ping {
    unsigned long window = 0;  // the window that takes pings
    unsigned long protocols = 0, atom = 0;
    long stamp = 0;
    bool own = false;
    std::chrono::steady_clock::time_point at{};
};

// Answers come to the root window, to the connections that watch it so; what the connection
// watched there before is given back to `unwatch_answers`. Only while watched is an answer seen.
long watch_answers(Display* display);
void unwatch_answers(Display* display, long watched_before);

// Pings the application of `window` (the one that had the keyboard focus as keys went to it);
// none when it is not asked. Our own windows answer on the main thread while it runs their
// event loop: they are not asked from that thread, nor once the loop has ended.
std::optional<Ping> ask_ping(Display* display, unsigned long window);
// Waits for the answer until `deadline`; a ping of our own window still waiting as the loop ends
// is given up on, as not asked. The display's other events stay queued.
PingAnswer await_answer(Display* display, const Ping& ping, std::chrono::steady_clock::time_point deadline);
bool is_answer(const XEvent& event, const Ping& ping);

// Whether the event loop of our own windows runs: the shell says when it ends, a relaunch while it
// holds it. True until then.
void set_own_event_loop_running(bool running);
bool own_event_loop_running();

}  // namespace vestral::platform
