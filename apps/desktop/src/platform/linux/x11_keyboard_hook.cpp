#include "platform/linux/x11_keyboard_hook.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/linux/x11_display_loss.h"
#include "platform/linux/x11_key_lookup.h"
#include "platform/linux/x11_own_input.h"

namespace vestral::platform {

struct X11KeyboardHook::Connection {
    Display* display = nullptr;
    int xi_opcode = 0;
    std::set<int> xtest_devices;
    int wake[2] = {-1, -1};
    std::atomic<bool> lost{false};

    ~Connection() {
        if (display != nullptr) close_display(display);
        for (int fd : wake) {
            if (fd >= 0) ::close(fd);
        }
    }
};

namespace {

std::set<int> xtest_keyboards(Display* display) {
    std::set<int> ids;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XISlaveKeyboard && std::string_view(devices[i].name).find("XTEST") != std::string_view::npos) {
            ids.insert(devices[i].deviceid);
        }
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    return ids;
}

void read_virtual_keys(Display* display, std::array<std::atomic<std::uint16_t>, 256>& virtual_keys) {
    int min_code = 8, max_code = 255;
    XDisplayKeycodes(display, &min_code, &max_code);
    for (int code = 0; code < 256; ++code) {
        virtual_keys[code].store(code >= min_code && code <= max_code ? virtual_key_of_code(display, static_cast<unsigned>(code)) : 0);
    }
}

}  // namespace

X11KeyboardHook::~X11KeyboardHook() { stop(); }

bool X11KeyboardHook::start(std::function<void(std::uint16_t, bool)> on_key, std::function<void()> on_end) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        if (connection_) return false;  // already listening
        thread_.join();                 // the earlier listener ended by itself
    }
    auto c = std::make_shared<Connection>();
    c->display = open_display(&c->lost);
    if (c->display == nullptr) return false;
    int event = 0, error = 0, major = 2, minor = 0;
    if (!XQueryExtension(c->display, "XInputExtension", &c->xi_opcode, &event, &error) ||
        XIQueryVersion(c->display, &major, &minor) != Success || ::pipe2(c->wake, O_CLOEXEC) != 0) {
        return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(c->display, DefaultRootWindow(c->display), &mask, 1);
    c->xtest_devices = xtest_keyboards(c->display);
    for (std::atomic<bool>& down : down_) down.store(false);
    read_virtual_keys(c->display, virtual_keys_);
    XSync(c->display, False);
    connection_ = c;
    own_input_marker().listening(true);
    try {
        thread_ = std::thread([this, c, on_key = std::move(on_key), on_end = std::move(on_end)]() mutable {
            run(std::move(c), std::move(on_key), std::move(on_end));
        });
    } catch (const std::system_error&) {
        // No listener: nothing is counted as one, and the next start opens afresh.
        own_input_marker().listening(false);
        connection_.reset();
        return false;
    }
    return true;
}

void X11KeyboardHook::run(std::shared_ptr<Connection> c, std::function<void(std::uint16_t, bool)> on_key,
                          std::function<void()> on_end) {
    Display* d = c->display;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {c->wake[0], POLLIN, 0}};
    bool stopped = false;
    while (!stopped && !c->lost.load()) {
        if (XPending(d) == 0) {
            if (c->lost.load()) break;
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) stopped = true;
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) XPending(d);  // lets Xlib see the loss
            continue;
        }
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MappingNotify) {
            // A new layout moves keys: the keys pressed from now on are named by the new map.
            XRefreshKeyboardMapping(&ev.xmapping);
            read_virtual_keys(d, virtual_keys_);
            continue;
        }
        if (ev.type != GenericEvent || ev.xcookie.extension != c->xi_opcode || !XGetEventData(d, &ev.xcookie)) continue;
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        const bool down = ev.xcookie.evtype == XI_RawKeyPress;
        const int code = raw->detail;
        const bool own = c->xtest_devices.contains(raw->sourceid) && own_input_marker().consume();
        XFreeEventData(d, &ev.xcookie);
        if (own || code < 0 || code > 255) continue;
        // A release names the key its press named, whatever the map says by then: a shortcut
        // held across a layout change still sees its key go up.
        const std::uint16_t vk = !down && down_[code].load() ? pressed_as_[code].load() : virtual_keys_[code].load();
        pressed_as_[code].store(vk);
        down_[code].store(down);
        on_key(vk, down);
    }
    own_input_marker().listening(false);
    {
        std::lock_guard lock(mutex_);
        if (connection_ == c) connection_.reset();
    }
    on_end();
}

void X11KeyboardHook::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (connection_) {
            const char byte = 1;
            (void)!::write(connection_->wake[1], &byte, 1);
        }
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

bool X11KeyboardHook::key_down(std::uint16_t vk) {
    for (std::size_t code = 0; code < down_.size(); ++code) {
        if (down_[code].load() && pressed_as_[code].load() == vk) return true;
    }
    return false;
}

}  // namespace vestral::platform
