/*
 * Records a failure as one durable line of desktop.log. The terminate handler passes the current
 * exception to log_panic, which extracts a message and has panic_line format it; code that catches
 * an exception itself can call log_panic directly.
 */
#include "desktop_log/panic_hook.h"

#include <pthread.h>

#include <array>

#include <fmt/format.h>

#include "desktop_log/desktop_log.h"
#include "records/text_sanitizers.h"

namespace vestral::desktop {

namespace {

std::terminate_handler previous_handler = nullptr;

std::string current_thread_name() {
    // Linux thread names take at most 16 bytes with the terminating NUL.
    std::array<char, 16> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
    return name.data();
}

[[noreturn]] void desktop_terminate() {
    // Logged first, because the previous handler is expected to end the process and not return.
    log_panic(std::current_exception());
    if (previous_handler != nullptr) previous_handler();
    std::abort();
}

}  // namespace

std::string panic_line(std::string_view thread, std::string_view location, const char* message) {
    // A line break in the message would start a forged line of the log.
    return fmt::format("panic: thread={} location={} message={}", thread.empty() ? "<unnamed>" : thread,
                       location.empty() ? "<unknown>" : location, message != nullptr ? control_to_space(message) : "<non-string payload>");
}

void log_panic(std::exception_ptr failure) {
    const char* message = "terminate called without an active exception";
    std::string held;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            // Copied because `message` is used after the catch block, when the exception object
            // may be gone.
            held = e.what();
            message = held.c_str();
        } catch (...) {
            // Null makes panic_line print "<non-string payload>"; the initial text stays only when
            // `failure` is empty.
            message = nullptr;
        }
    }
    desktop_log::append_desktop_log_line(panic_line(current_thread_name(), {}, message), true);
}

void install_desktop_panic_hook() { previous_handler = std::set_terminate(desktop_terminate); }

}  // namespace vestral::desktop
