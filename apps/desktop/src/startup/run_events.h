#pragma once
// How windows close and how the run ends.
#include <atomic>

#include "shell/webview/app_shell.h"

namespace vestral::desktop {

class App;

inline constexpr char kCloseBehaviorUndecidedEvent[] = "vestral://close-behavior/undecided";
// Sent to the window a file was dropped on, once its paths are recorded as native drops.
inline constexpr char kDragDropEvent[] = "window://drag-drop";
// Sent to the window a file drag enters ({"position"}), moves over ({"position"}) or leaves (null).
inline constexpr char kDragEnterEvent[] = "window://drag-enter";
inline constexpr char kDragOverEvent[] = "window://drag-over";
inline constexpr char kDragLeaveEvent[] = "window://drag-leave";

// Set once when the run is ending; text insertion refuses from then on (unless the run goes on).
std::atomic<bool>& shutdown_latch();

// True when the tray icon "vestral-main" exists.
bool tray_icon_present(App& app);

void handle_window_event(App& app, platform::WindowEvent& event);
void handle_run_event(App& app, platform::RunEvent event);
// Undoes what the exit closed when the run goes on after it (a relaunch failed).
void reopen_after_exit(App& app);

}  // namespace vestral::desktop
