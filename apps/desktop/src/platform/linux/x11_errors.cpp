#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>  // XESetWireToError; it defines min and max as macros

#include <map>
#include <mutex>

namespace vestral::platform {

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
// Per display, the serial of the last request that failed (0: none yet).
std::map<Display*, unsigned long>& registry() {
    static std::map<Display*, unsigned long> r;
    return r;
}

// Runs for each error of a display of ours before the process's handler would (with the display
// locked, so it calls no Xlib); returning False keeps the error from that handler.
Bool note_error(Display* display, XErrorEvent* error, xError*) {
    std::lock_guard lock(registry_mutex());
    if (auto it = registry().find(display); it != registry().end() && error->serial > it->second) it->second = error->serial;
    return False;
}

}  // namespace

void keep_errors(Display* display) {
    {
        std::lock_guard lock(registry_mutex());
        registry()[display] = 0;
    }
    // Each error code of the core protocol and of the extensions.
    for (int code = 1; code < 256; ++code) XESetWireToError(display, code, &note_error);
}

void forget_errors(Display* display) {
    std::lock_guard lock(registry_mutex());
    registry().erase(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), first_(NextRequest(display)) {}

bool ErrorTrap::failed() const {
    XSync(display_, False);
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(display_);
    return it != registry().end() && it->second >= first_;
}

}  // namespace vestral::platform
