// The focused application of the dictation tests: a small X window that takes the keyboard
// focus, prints "ready" and then, on standard output, what it receives: characters as UTF-8,
// Return as "<enter>" with the modifiers it came with before "enter" ("<ctrl-enter>" a send in a
// chat, "<shift-enter>" a new line, "<ctrl-alt-enter>"), BackSpace presses and releases as
// "<bs>" and "</bs>" (a press with Control held as "<ctrl-bs>"), a press of a key without a
// symbol as "<?code>", and on Ctrl+V with no other modifier (Ctrl+Shift+V and Super+Ctrl+V are
// other commands) the CLIPBOARD text it pastes. It answers pings as toolkits do, once it has
// read the events sent before them.
// Started with "--slow", it takes 10 ms over each key, as a busy application would: longer
// than a group of spare keys may be given without asking. Started with "--deaf", it takes pings
// and never answers them, as a hung toolkit would, and prints each as "<ping>"; with
// "--late-once", it prints its first ping so and answers it only after the next key it reads, as
// a toolkit busy for a while would.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

void put_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void request_paste(Display* d, Window w) {
    XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                      XInternAtom(d, "TARGET_PASTE", False), w, CurrentTime);
}

void print_paste(Display* d, Window w, const XSelectionEvent& ev) {
    if (ev.property == None) return;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, ev.property, 0, 1 << 22, True, AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        emit(std::string(reinterpret_cast<const char*>(data), count));
        XFree(data);
    }
}

// Back to the root window, where whoever pinged listens.
void answer_ping(Display* d, XClientMessageEvent ping) {
    ping.window = DefaultRootWindow(d);
    XSendEvent(d, ping.window, False, SubstructureNotifyMask | SubstructureRedirectMask, reinterpret_cast<XEvent*>(&ping));
    XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
    bool slow = false, deaf = false, late_once = false;
    for (int i = 1; i < argc; ++i) {
        slow = slow || std::string_view(argv[i]) == "--slow";
        deaf = deaf || std::string_view(argv[i]) == "--deaf";
        late_once = late_once || std::string_view(argv[i]) == "--late-once";
    }
    // The core keymap: each MappingNotify comes in order with the keys, and a refresh is read
    // again before the next key is looked up, where the keyboard extension's cache can lag a
    // rebinding made just before the keys that use it.
    XkbIgnoreExtension(True);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 1;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | ExposureMask | StructureNotifyMask);
    Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    XSetWMProtocols(d, w, &ping, 1);
    XMapWindow(d, w);
    for (XEvent ev;;) {
        XNextEvent(d, &ev);
        if (ev.type == MapNotify) break;
    }
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    emit("ready\n");
    std::optional<XClientMessageEvent> held_ping;
    for (XEvent ev;;) {
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
        } else if (ev.type == ClientMessage && static_cast<Atom>(ev.xclient.data.l[0]) == ping) {
            if (deaf || late_once) emit("<ping>");
            if (late_once) {
                held_ping = ev.xclient;
                late_once = false;
            } else if (!deaf) {
                answer_ping(d, ev.xclient);
            }
        } else if (ev.type == SelectionNotify) {
            print_paste(d, w, ev.xselection);
        } else if (ev.type == KeyPress || ev.type == KeyRelease) {
            if (slow) ::usleep(10000);
            if (held_ping) answer_ping(d, *std::exchange(held_ping, std::nullopt));
            const bool press = ev.type == KeyPress;
            const KeySym sym = XLookupKeysym(&ev.xkey, 0);
            const bool ctrl = (ev.xkey.state & ControlMask) != 0;
            const bool others = (ev.xkey.state & (ShiftMask | Mod1Mask | Mod4Mask)) != 0;
            std::string out;
            if (sym == XK_BackSpace) {
                out = !press ? "</bs>" : ctrl ? "<ctrl-bs>" : "<bs>";
            } else if (!press) {
                continue;
            } else if (sym == XK_Return) {
                out = "<";
                for (auto [mask, name] : {std::pair{ControlMask, "ctrl-"}, {Mod1Mask, "alt-"}, {ShiftMask, "shift-"}, {Mod4Mask, "super-"}}) {
                    if ((ev.xkey.state & mask) != 0) out += name;
                }
                out += "enter>";
            } else if (ctrl && !others && sym == XK_v) {
                request_paste(d, w);
            } else if (sym >= 0x20 && sym <= 0xFF && sym != 0x7F) {
                put_utf8(out, sym);
            } else if ((sym & 0xFF000000UL) == 0x01000000UL) {
                put_utf8(out, sym & 0xFFFFFF);
            } else if (sym == NoSymbol) {
                out = "<?" + std::to_string(ev.xkey.keycode) + ">";
            }
            emit(out);
        }
    }
}
