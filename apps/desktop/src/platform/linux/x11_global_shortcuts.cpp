#include "platform/linux/x11_global_shortcuts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/x11_display_loss.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_key_lookup.h"

namespace vestral::platform {

struct X11GlobalShortcuts::Connection {
    Display* display = nullptr;
    int wake[2] = {-1, -1};
    std::atomic<bool> lost{false};
    std::atomic<bool> stopping{false};
    ~Connection() {
        if (display != nullptr) close_display(display);
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }
};

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

unsigned modifier_of(const std::string& name) {
    if (name == "ctrl" || name == "control" || name == "commandorcontrol" || name == "cmdorctrl") return ControlMask;
    if (name == "shift") return ShiftMask;
    if (name == "alt" || name == "option") return Mod1Mask;
    if (name == "super" || name == "meta" || name == "cmd" || name == "command" || name == "win") return Mod4Mask;
    return 0;
}

// The lock modifiers that may be on while the shortcut is pressed.
constexpr unsigned kLockCombos[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

void ungrab_combo(Display* d, const X11GlobalShortcuts::Combo& combo) {
    for (unsigned locks : kLockCombos) XUngrabKey(d, static_cast<int>(combo.keycode), combo.modifiers | locks, DefaultRootWindow(d));
    XSync(d, False);
}

// False when another client holds the combination; nothing stays grabbed then.
bool grab_combo(Display* d, const X11GlobalShortcuts::Combo& combo) {
    const ErrorTrap trap(d);
    for (unsigned locks : kLockCombos) {
        XGrabKey(d, static_cast<int>(combo.keycode), combo.modifiers | locks, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    }
    const bool failed = trap.failed();
    if (failed) ungrab_combo(d, combo);
    return !failed;
}

// A round trip from another thread may have queued events: the listener looks again.
void wake(X11GlobalShortcuts::Connection& c) {
    const char byte = 1;
    (void)!::write(c.wake[1], &byte, 1);
}

}  // namespace

X11GlobalShortcuts::X11GlobalShortcuts() = default;

X11GlobalShortcuts::~X11GlobalShortcuts() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (connection_) {
            connection_->stopping.store(true);
            const char byte = 1;
            (void)!::write(connection_->wake[1], &byte, 1);
        }
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

std::expected<void, std::string> X11GlobalShortcuts::parse(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto combo = combo_of(text);
    if (!combo) return std::unexpected(combo.error());
    return {};
}

std::expected<X11GlobalShortcuts::Combo, std::string> X11GlobalShortcuts::combo_of(std::string_view text, unsigned long* keysym) {
    if (!connect()) return std::unexpected(std::string("no X display for global shortcuts"));
    Combo combo;
    std::optional<std::string> key;
    while (!text.empty()) {
        const std::size_t plus = text.find('+', 1);
        std::string_view piece = trim(text.substr(0, plus));
        text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
        if (piece.empty()) return std::unexpected(std::string("empty part in shortcut"));
        if (unsigned m = modifier_of(lower(piece))) {
            combo.modifiers |= m;
            continue;
        }
        if (key) return std::unexpected(std::string("more than one key in shortcut"));
        key = std::string(piece);
    }
    if (!key) return std::unexpected(std::string("shortcut has no key"));
    KeySym sym = XStringToKeysym(key->c_str());
    if (sym == NoSymbol) sym = XStringToKeysym(lower(*key).c_str());
    if (sym == NoSymbol) return std::unexpected("unknown key " + *key);
    combo.keycode = key_of_keysym(connection_->display, sym);
    if (combo.keycode == 0) return std::unexpected("no key on this keyboard types " + *key);
    if (keysym != nullptr) *keysym = sym;
    return combo;
}

// A connection whose display went away stays gone: its grabs went with the server.
bool X11GlobalShortcuts::connect() {
    if (connection_) return !connection_->lost.load();
    auto c = std::make_unique<Connection>();
    c->display = open_display(&c->lost);
    if (c->display == nullptr || ::pipe2(c->wake, O_CLOEXEC) != 0) return false;
    // A held key sends no releases until it is let go.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(c->display, True, &supported);
    XSelectInput(c->display, DefaultRootWindow(c->display), KeyPressMask | KeyReleaseMask);
    connection_ = std::move(c);
    thread_ = std::thread([this] { run(); });
    return true;
}

void X11GlobalShortcuts::run() {
    Connection* c = connection_.get();
    Display* d = c->display;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {c->wake[0], POLLIN, 0}};
    while (!c->stopping.load() && !c->lost.load()) {
        std::vector<std::pair<std::function<void(bool)>, bool>> calls;
        {
            std::lock_guard lock(mutex_);
            while (!c->lost.load() && XPending(d) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (ev.type == MappingNotify) {
                    XRefreshKeyboardMapping(&ev.xmapping);
                    if (ev.xmapping.request == MappingKeyboard) follow_keymap();
                    continue;
                }
                if (ev.type != KeyPress && ev.type != KeyRelease) continue;
                const Combo combo{ev.xkey.keycode, ev.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask)};
                auto it = grabs_.find(combo);
                // A release comes with the modifiers still in its state; a press only once.
                if (ev.type == KeyRelease) {
                    for (auto& [key, entry] : grabs_) {
                        if (entry.pressed_code == ev.xkey.keycode) {
                            entry.pressed_code = 0;
                            calls.emplace_back(entry.handler, false);
                        }
                    }
                } else if (it != grabs_.end() && it->second.pressed_code == 0) {
                    it->second.pressed_code = ev.xkey.keycode;
                    calls.emplace_back(it->second.handler, true);
                }
            }
        }
        for (auto& [handler, pressed] : calls) handler(pressed);
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) {
            char buf[16];
            (void)!::read(c->wake[0], buf, sizeof buf);
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            std::lock_guard lock(mutex_);
            XPending(d);
        }
    }
}

// Under the lock, on the listener. A grab whose key still types its symbol stays: typing binds
// characters to spare codes of their own, which the lookup would find first. A held shortcut's
// release still comes on the key it was pressed with.
void X11GlobalShortcuts::follow_keymap() {
    Display* d = connection_->display;
    std::map<Combo, Entry> moved;
    for (auto it = grabs_.begin(); it != grabs_.end();) {
        const Combo to{key_of_keysym(d, it->second.keysym), it->first.modifiers};
        if (key_types(d, it->first.keycode, it->second.keysym) || to.keycode == 0 || grabs_.contains(to) || moved.contains(to) ||
            !grab_combo(d, to)) {
            ++it;
            continue;
        }
        ungrab_combo(d, it->first);
        moved.emplace(to, std::move(it->second));
        it = grabs_.erase(it);
    }
    grabs_.merge(moved);
}

bool X11GlobalShortcuts::is_registered(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->lost.load()) return false;
    for (const auto& [combo, entry] : grabs_) {
        if (entry.text == text) return true;
    }
    return false;
}

std::expected<void, std::string> X11GlobalShortcuts::unregister(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
        if (it->second.text != text) continue;
        // Xlib can hang on a connection that failed; its grabs went with the server.
        if (!connection_->lost.load()) {
            ungrab_combo(connection_->display, it->first);
            wake(*connection_);
        }
        grabs_.erase(it);
        return {};
    }
    return std::unexpected("shortcut " + std::string(text) + " is not registered");
}

std::expected<void, std::string> X11GlobalShortcuts::register_shortcut(std::string_view text, std::function<void(bool)> handler) {
    std::lock_guard lock(mutex_);
    unsigned long keysym = 0;
    auto combo = combo_of(text, &keysym);
    if (!combo) return std::unexpected(combo.error());
    if (grabs_.contains(*combo)) return std::unexpected("shortcut " + std::string(text) + " is already registered");
    const bool grabbed = grab_combo(connection_->display, *combo);
    wake(*connection_);
    if (!grabbed) return std::unexpected("shortcut " + std::string(text) + " is held by another application");
    grabs_[*combo] = Entry{std::string(text), std::move(handler), keysym};
    return {};
}

}  // namespace vestral::platform
