#include "platform/linux/x11_display_loss.h"

#include <unistd.h>

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/x11_errors.h"

namespace vestral::platform {

namespace {

struct Watched {
    std::atomic<bool>* lost = nullptr;
    std::optional<std::thread::id> failed_on;
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<Display*, Watched>& registry() {
    static std::map<Display*, Watched> r;
    return r;
}
// The handler ours replaced, which gets every display not watched here (GTK's).
std::atomic<XIOErrorHandler> previous_handler{nullptr};

int on_io_error(Display* display) {
    {
        std::lock_guard lock(registry_mutex());
        auto it = registry().find(display);
        if (it != registry().end()) {
            it->second.failed_on = std::this_thread::get_id();
            it->second.lost->store(true);
            return 0;
        }
    }
    const XIOErrorHandler previous = previous_handler.load();
    return previous != nullptr ? previous(display) : 0;
}

void on_exit_request(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

void survive_display_loss(Display* display, std::atomic<bool>* lost) {
    {
        // Put back whenever another library put its own in place since: GDK does as it starts,
        // and its handler ends the process for any display.
        static std::mutex installing;
        std::lock_guard lock(installing);
        if (const XIOErrorHandler replaced = XSetIOErrorHandler(&on_io_error); replaced != &on_io_error) previous_handler.store(replaced);
    }
    XSetIOErrorExitHandler(display, &on_exit_request, lost);
    std::lock_guard lock(registry_mutex());
    registry()[display] = Watched{lost, std::nullopt};
}

}  // namespace

Display* open_display(std::atomic<bool>* lost) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    survive_display_loss(display, lost);
    keep_errors(display);
    return display;
}

void close_display(Display* display) {
    std::optional<std::thread::id> failed_on;
    {
        std::lock_guard lock(registry_mutex());
        auto it = registry().find(display);
        if (it != registry().end()) {
            failed_on = it->second.failed_on;
            registry().erase(it);
        }
    }
    forget_errors(display);
    // Xlib leaves the display locked to the thread its failure happened on: anywhere else
    // XCloseDisplay would wait for that lock forever, and only the socket can go.
    if (failed_on && *failed_on != std::this_thread::get_id()) {
        ::close(ConnectionNumber(display));
        return;
    }
    XCloseDisplay(display);
}

}  // namespace vestral::platform
