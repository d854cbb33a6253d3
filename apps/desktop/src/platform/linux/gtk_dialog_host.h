#pragma once
// Dialogs as GTK shows them: a message dialog and the native file chooser, both modal to the
// calling window and answered through their response signal (main thread only).
#include <functional>
#include <memory>
#include <string_view>

#include <gtk/gtk.h>

#include "platform/dialog_host.h"

namespace vestral::platform {

// `window_for` gives the window of a label, or null.
std::unique_ptr<DialogHost> make_gtk_dialog_host(std::function<GtkWindow*(std::string_view)> window_for);

}  // namespace vestral::platform
