#include "shell/webview/tooltip_reset.h"

namespace vestral::platform {

void end_tooltips_on_click(GtkWidget* view) {
    // Runs before the web view's own handler, which still sees the press.
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         gtk_widget_set_has_tooltip(widget, FALSE);
                         return FALSE;
                     }),
                     nullptr);
}

}  // namespace vestral::platform
