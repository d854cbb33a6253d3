/*
 * Brings a window forward, trying every step even after one returned false.
 */
#include "platform/window_shell.h"

namespace vestral::platform {

void bring_forward(WindowShell& shell, std::string_view label) {
    shell.show_window(label);
    shell.unminimize_window(label);
    shell.focus_window(label);
}

}  // namespace vestral::platform
