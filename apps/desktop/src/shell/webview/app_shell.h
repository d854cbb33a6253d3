#pragma once
// The windowing shell as start-up drives it: built once from the application context with the
// application's handlers, then running the event loop until the application exits.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/invoke.h"
#include "manifest/manifest.h"
#include "platform/tray.h"
#include "platform/window_shell.h"

namespace vestral::platform {

struct WindowEvent {
    // A file drag entering, moving over or leaving a window comes before its drop. A paste press
    // is the user's own key, told before the page hears of it.
    enum class Kind : unsigned char { CloseRequested, FileDrop, DragEnter, DragOver, DragLeave, PastePressed };
    struct Position {
        double x = 0;
        double y = 0;
    };
    Kind kind = Kind::CloseRequested;
    std::string label;
    std::vector<std::string> paths;  // FileDrop: in the order the drop lists them
    bool prevent_close = false;      // CloseRequested: set by the handler to keep the window
    Position position{};             // DragEnter, DragOver: the pointer in the view, in logical pixels
};

enum class RunEvent : unsigned char { ExitRequested, Exit };

struct ShellHandlers {
    std::function<bool(dispatch::Invoke&&)> invoke;
    std::function<void(WindowEvent&)> window_event;
    std::function<void(RunEvent)> run_event;
    // Runs once on the event-loop thread before anything else is delivered.
    std::function<void()> setup;
};

class AppShell : public WindowShell {
public:
    // Creates the manifest's windows (all hidden) and installs the handlers; the error's text
    // when the shell cannot be built.
    virtual std::expected<void, std::string> build(const manifest::ApplicationContext& context, desktop::App& app,
                                                   ShellHandlers handlers) = 0;
    // Runs the event loop; returns the exit status.
    virtual int run() = 0;
    // The notification area this shell's platform offers.
    virtual std::unique_ptr<TrayHost> make_tray_host() = 0;
};

}  // namespace vestral::platform
