#pragma once
// Uncaught failures of the desktop process go into desktop.log before the usual report:
// "panic: thread={} location={} message={}".
#include <exception>
#include <string>
#include <string_view>

namespace vestral::desktop {

// The panic line for a failure on `thread` (empty: "<unnamed>"); `location` empty gives
// "<unknown>", a null message "<non-string payload>"; control characters of the message become spaces.
std::string panic_line(std::string_view thread, std::string_view location, const char* message);

// Writes the panic line of `failure` (an exception caught at a thread or process boundary) to
// the desktop log, for the calling thread.
void log_panic(std::exception_ptr failure);

// Installs the terminate handler that logs the failure and then hands over to the handler that
// was installed before it.
void install_desktop_panic_hook();

}  // namespace vestral::desktop
