/*
 * Shows the main window when the front end reports ready or, failing that, when a timed thread
 * runs out of patience. Both routes meet in the shown flag: desktop_show_main_window_ready sets
 * it, and run_main_window_failsafe acts only if it was still false.
 */
#include "desktop_shell/main_window.h"

#include "desktop_log/desktop_log.h"
#include "desktop_log/thread_entry.h"

namespace vestral::desktop_shell {

void show_main_window(platform::WindowShell& shell) {
    if (shell.has_window(kMainWindowLabel)) platform::bring_forward(shell, kMainWindowLabel);
}

void run_main_window_failsafe(MainWindowShownState* state, platform::WindowShell& shell) {
    // The exchange tests and claims the flag in one step, so a repeated call returns without
    // logging or showing.
    if (state == nullptr || state->shown.exchange(true)) return;
    desktop_log::append_desktop_log_line(
        "main window fail-safe: frontend never called desktop_show_main_window_ready within 9s; forcing the window "
        "visible",
        true);
    // The lambda keeps a reference, so the shell must still exist when the main thread runs it.
    shell.run_on_main([&shell] { show_main_window(shell); });
}

void start_main_window_failsafe(MainWindowShownState& state, platform::WindowShell& shell, std::chrono::milliseconds delay) {
    state.failsafe = std::jthread([&state, &shell, delay](std::stop_token stop) {
        desktop::run_thread_body("vestral-mainwin", [&] {
            if (desktop::wait_unless_stopped(stop, delay)) run_main_window_failsafe(&state, shell);
        });
    });
}

}  // namespace vestral::desktop_shell

namespace vestral::commands {

void desktop_show_main_window_ready(desktop_shell::MainWindowShownState* state, platform::WindowShell& shell) {
    // Set before the window is shown, so a fail-safe that fires in between finds the flag taken.
    if (state != nullptr) state->shown.store(true);
    desktop_shell::show_main_window(shell);
}

std::expected<void, std::string> desktop_hide_main_window(platform::WindowShell& shell) {
    if (!shell.has_window(desktop_shell::kMainWindowLabel)) return std::unexpected(std::string("Main window not found."));
    if (!shell.hide_window(desktop_shell::kMainWindowLabel)) {
        return std::unexpected(std::string("The main window could not be hidden."));
    }
    return {};
}

}  // namespace vestral::commands
