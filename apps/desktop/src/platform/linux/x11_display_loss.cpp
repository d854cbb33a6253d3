#include "platform/linux/x11_display_loss.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace vestral::platform {

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<Display*, std::atomic<bool>*>& registry() {
    static std::map<Display*, std::atomic<bool>*> r;
    return r;
}
XIOErrorHandler previous_handler = nullptr;

int on_io_error(Display* display) {
    {
        std::lock_guard lock(registry_mutex());
        auto it = registry().find(display);
        if (it != registry().end()) {
            it->second->store(true);
            return 0;
        }
    }
    return previous_handler != nullptr ? previous_handler(display) : 0;
}

void on_exit_request(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

void survive_display_loss(Display* display, std::atomic<bool>* lost) {
    static std::once_flag installed;
    std::call_once(installed, [] { previous_handler = XSetIOErrorHandler(&on_io_error); });
    XSetIOErrorExitHandler(display, &on_exit_request, lost);
    std::lock_guard lock(registry_mutex());
    registry()[display] = lost;
}

void forget_display(Display* display) {
    std::lock_guard lock(registry_mutex());
    registry().erase(display);
}

}  // namespace vestral::platform
