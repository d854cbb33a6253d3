#pragma once
// What the application asks of the windowing shell: windows by label, events to windows, the
// main thread and the end of the run. The WebKitGTK shell, the test bridge and the tests'
// fake implement it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace vestral::platform {

// The main window; the overlays' pages are not trusted with what only the main page uses.
inline constexpr std::string_view kMainWindowLabel = "main";

class OverlayWindow;
class ShellFacilities;
class WindowMenu;

class WindowShell {
public:
    virtual ~WindowShell() = default;

    virtual bool has_window(std::string_view label) = 0;
    // Each returns false when the window does not exist or the step failed.
    virtual bool show_window(std::string_view label) = 0;
    virtual bool hide_window(std::string_view label) = 0;
    virtual bool unminimize_window(std::string_view label) = 0;
    virtual bool focus_window(std::string_view label) = 0;
    // Creates the window anew from the manifest when it is missing (a second launch found no
    // main window); false when the manifest has no window of that label.
    virtual bool recreate_window(std::string_view label) = 0;

    // Delivers the event to the pages of the windows with that label only.
    virtual void emit_to(std::string_view label, std::string_view event, const std::string& payload_json) = 0;
    virtual void emit_all(std::string_view event, const std::string& payload_json) = 0;

    // Local paths of the files copied to the clipboard, in order; none when it holds no files.
    virtual std::vector<std::string> clipboard_files() { return {}; }

    // Runs `task` on the event-loop thread; false when the loop no longer takes tasks.
    virtual bool run_on_main(std::function<void()> task) = 0;
    // Ends the event loop; the run ends with `status`.
    virtual void request_exit(int status) = 0;

    // Native facilities of the windows, for chrome, placement and the window menu (main thread
    // only). A shell without native windows has none of them.
    virtual OverlayWindow* native_window(std::string_view /*label*/) { return nullptr; }
    virtual WindowMenu* window_menu() { return nullptr; }
    // Sets an opaque background (0xRRGGBB) on the window and then its web view.
    virtual bool set_window_background(std::string_view /*label*/, std::uint32_t /*rgb*/) { return false; }
    // Whether the window's theme is dark; nothing when it cannot be read.
    virtual std::optional<bool> window_theme_dark(std::string_view /*label*/) { return std::nullopt; }

    // The shell's own facilities (file scope, dialogs), built with the shell; a shell without
    // pages has none.
    virtual ShellFacilities* facilities() { return nullptr; }
};

// Show, restore from minimised and focus, in that order; failures are ignored.
void bring_forward(WindowShell& shell, std::string_view label);

}  // namespace vestral::platform
