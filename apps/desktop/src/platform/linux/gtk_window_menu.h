#pragma once
#include <gtk/gtk.h>

#include <expected>
#include <string>

namespace vestral::platform {

// Asks the window manager to open the window's menu at the pointer, as a right click would.
std::expected<void, std::string> show_gtk_window_menu(GtkWindow* window);

}  // namespace vestral::platform
