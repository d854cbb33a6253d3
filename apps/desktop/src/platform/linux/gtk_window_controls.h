#pragma once
// Window operations on GTK top-level windows found by label.
#include <functional>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>

#include "platform/window_controls.h"

namespace vestral::platform {

// `window_for` gives the window of a label, or null.
std::unique_ptr<WindowControls> make_gtk_window_controls(std::function<GtkWindow*(std::string_view)> window_for);

}  // namespace vestral::platform
