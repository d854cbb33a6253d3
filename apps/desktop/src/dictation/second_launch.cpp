/*
 * Recreates the main window and brings it forward only if that worked, logging either outcome.
 */
#include "dictation/second_launch.h"

#include "desktop_log/desktop_log.h"

namespace vestral::dictation {

void rebuild_main_window_after_second_launch(platform::WindowShell& shell) {
    // On failure there is no window to show or focus, so the function stops after logging.
    if (!shell.recreate_window("main")) {
        desktop_log::append_desktop_log_line("dictation: second launch found no main window and no config to rebuild it from", true);
        return;
    }
    desktop_log::append_desktop_log_line("dictation: recreated main window after second launch found it missing", true);
    (void)shell.show_window("main");
    (void)shell.focus_window("main");
}

}  // namespace vestral::dictation
