#pragma once
// Every thread the application starts enters through here: it gets its name (cut to Linux's 15
// bytes) and a catch that reports a failure to the log instead of ending the process.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

namespace vestral::desktop {

void set_current_thread_name(std::string_view name);

// Names the calling thread, then runs `body` under run_guarded.
void run_thread_body(std::string_view name, const std::function<void()>& body);

// Runs `body`; an exception escaping it is logged as a panic and written to standard error.
void run_guarded(std::string_view what, const std::function<void()>& body);

// Waits `delay` on the calling thread; false when a stop request ended the wait (at once).
bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds delay);

}  // namespace vestral::desktop
