#include "platform/linux/x11_focus_ping.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace vestral::platform {

namespace {

constexpr int kMaxDepth = 16;

bool takes_pings(Display* display, Window window, Atom ping) {
    Atom* protocols = nullptr;
    int count = 0;
    if (XGetWMProtocols(display, window, &protocols, &count) == 0) return false;
    const bool found = std::find(protocols, protocols + count, ping) != protocols + count;
    XFree(protocols);
    return found;
}

std::atomic<bool> own_loop_running{true};

bool ours(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom pid = XInternAtom(display, "_NET_WM_PID", False);
    const bool read = XGetWindowProperty(display, window, pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success;
    const bool own = read && data != nullptr && format == 32 && count == 1 && *reinterpret_cast<const long*>(data) == ::getpid();
    if (data != nullptr) XFree(data);
    return own;
}

// Our own windows answer pings on the main thread, which runs their event loop: asked from it (an
// injector let go of at exit), or once the loop has ended, they cannot answer; typing runs on
// other threads, and asked from those while the loop runs they answer like any application.
bool answers_now(bool own) { return !own || (::gettid() != ::getpid() && own_event_loop_running()); }

// `window`, or the one above it that takes pings (a focused child window belongs to a top-level
// one a few levels up); None for neither.
Window pinged_window(Display* display, Window window, Atom ping) {
    const Window root = DefaultRootWindow(display);
    for (int depth = 0; depth < kMaxDepth && window != None && window != PointerRoot && window != root; ++depth) {
        if (takes_pings(display, window, ping)) return window;
        Window parent = None, top = None;
        Window* children = nullptr;
        unsigned int count = 0;
        // Fails for a window that has closed meanwhile.
        if (XQueryTree(display, window, &top, &parent, &children, &count) == 0) return None;
        if (children != nullptr) XFree(children);
        window = parent;
    }
    return None;
}

Bool matches(Display*, XEvent* ev, XPointer arg) { return is_answer(*ev, *reinterpret_cast<const Ping*>(arg)) ? True : False; }

}  // namespace

long watch_answers(Display* display) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes before{};
    const long watched = XGetWindowAttributes(display, root, &before) != 0 ? before.your_event_mask : NoEventMask;
    XSelectInput(display, root, watched | SubstructureNotifyMask);
    return watched;
}

void unwatch_answers(Display* display, long watched_before) { XSelectInput(display, DefaultRootWindow(display), watched_before); }

bool is_answer(const XEvent& ev, const Ping& p) {
    const XClientMessageEvent& m = ev.xclient;
    return ev.type == ClientMessage && m.message_type == p.protocols && m.format == 32 && static_cast<Atom>(m.data.l[0]) == p.atom &&
           m.data.l[1] == p.stamp && static_cast<Window>(m.data.l[2]) == p.window;
}

std::optional<Ping> ask_ping(Display* display, unsigned long focus) {
    Ping p;
    p.protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    p.atom = XInternAtom(display, "_NET_WM_PING", False);
    p.window = pinged_window(display, focus, p.atom);
    if (p.window == None) return std::nullopt;
    p.own = ours(display, p.window);
    if (!answers_now(p.own)) return std::nullopt;
    // Each ping its own stamp, so a late answer to an earlier one is not taken for this one's.
    static std::atomic<long> last_stamp{0};
    p.stamp = ++last_stamp;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = p.window;
    ev.xclient.message_type = p.protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(p.atom);
    ev.xclient.data.l[1] = p.stamp;
    ev.xclient.data.l[2] = static_cast<long>(p.window);
    p.at = std::chrono::steady_clock::now();
    XSendEvent(display, p.window, False, NoEventMask, &ev);
    XFlush(display);
    return p;
}

PingAnswer await_answer(Display* display, const Ping& ping, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        XFlush(display);
        XEvent ev{};
        if (XCheckIfEvent(display, &ev, &matches, reinterpret_cast<XPointer>(const_cast<Ping*>(&ping)))) return PingAnswer::Answered;
        // The loop that would answer has ended meanwhile: it was never answerable.
        if (!answers_now(ping.own)) return PingAnswer::NotAsked;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return PingAnswer::Unanswered;
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
        if ((ready < 0 && errno != EINTR) || (p.revents & (POLLHUP | POLLERR)) != 0) return PingAnswer::Unanswered;
    }
}

void set_own_event_loop_running(bool running) { own_loop_running.store(running); }

bool own_event_loop_running() { return own_loop_running.load(); }

}  // namespace vestral::platform
