#pragma once
// Showing and hiding the main window ("main"), and the fail-safe that shows it when the front
// end never reports its first view ready.
#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <thread>

#include "platform/window_shell.h"

namespace vestral::desktop_shell {

inline constexpr std::string_view kMainWindowLabel = platform::kMainWindowLabel;
inline constexpr std::chrono::seconds kMainWindowFailsafeDelay{9};

// Managed state: false at start, only ever set to true once the main window was made visible.
struct MainWindowShownState {
    std::atomic<bool> shown{false};
    // The fail-safe's wait. Last, so that it is stopped and joined before the flag goes: the
    // fail-safe never outlives the state, nor the shell that outlives the state.
    std::jthread failsafe;
};

// Show, unminimise, focus; nothing when the window does not exist; errors are ignored.
void show_main_window(platform::WindowShell& shell);

// The fail-safe's work once its wait is over: claims the flag and, when the front end has not,
// logs it and shows the window on the event loop. Nothing without the state.
void run_main_window_failsafe(MainWindowShownState* state, platform::WindowShell& shell);
// A thread the state owns that waits `delay`, then runs the above; `shell` must outlive `state`.
void start_main_window_failsafe(MainWindowShownState& state, platform::WindowShell& shell,
                                std::chrono::milliseconds delay = kMainWindowFailsafeDelay);

}  // namespace vestral::desktop_shell

namespace vestral::commands {

// Marks the window shown (when the state is managed) and shows it.
void desktop_show_main_window_ready(desktop_shell::MainWindowShownState* state, platform::WindowShell& shell);
// "Main window not found." when it does not exist.
std::expected<void, std::string> desktop_hide_main_window(platform::WindowShell& shell);

}  // namespace vestral::commands
