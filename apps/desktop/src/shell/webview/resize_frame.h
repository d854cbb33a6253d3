#pragma once
// The resize frame of an undecorated window: eight thin input-only strips over the window's
// content, each starting the window manager's resize along its edge or corner.
#include <gtk/gtk.h>

namespace vestral::platform {

inline constexpr int kResizeFrameWidth = 8;

// Returns the widget to add to the window in place of `content`.
GtkWidget* with_resize_frame(GtkWidget* content);

}  // namespace vestral::platform
