#pragma once
// Every thread the application starts enters through here: it gets its name (cut to Linux's 15
// bytes) and a catch that reports a failure to the log instead of ending the process.
#include <functional>
#include <string_view>

namespace vestral::desktop {

void set_current_thread_name(std::string_view name);

// Names the calling thread, then runs `body` under run_guarded.
void run_thread_body(std::string_view name, const std::function<void()>& body);

// Runs `body`; an exception escaping it is logged as a panic and written to standard error.
void run_guarded(std::string_view what, const std::function<void()>& body);

}  // namespace vestral::desktop
