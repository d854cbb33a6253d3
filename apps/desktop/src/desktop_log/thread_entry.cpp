/*
 * Gives threads their name and a boundary that no exception crosses, and offers a delay that a
 * stop request can cut short. run_thread_body names the thread before the body runs, so a panic
 * line logged for it carries that name.
 */
#include "desktop_log/thread_entry.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "desktop_log/panic_hook.h"

namespace vestral::desktop {

void set_current_thread_name(std::string_view name) {
    // A longer name would be refused whole, not shortened: "kernel-worker-thread" becomes
    // "kernel-worker-t". The copy also supplies the terminating NUL.
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

void run_thread_body(std::string_view name, const std::function<void()>& body) {
    set_current_thread_name(name);
    run_guarded(name, body);
}

void run_guarded(std::string_view what, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        log_panic(std::current_exception());
        std::fprintf(stderr, "%.*s: a task failed; see desktop.log\n", static_cast<int>(what.size()), what.data());
    }
}

bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds delay) {
    // Both objects are local, so no other code can notify them; the stop token is what wakes the
    // wait before the delay is over.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Only a stop request ends the wait early.
    return !wake.wait_for(lock, stop, delay, [&] { return stop.stop_requested(); });
}

}  // namespace vestral::desktop
