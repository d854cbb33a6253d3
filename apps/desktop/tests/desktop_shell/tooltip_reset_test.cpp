// A click ends the tooltip of the view it lands on; a widget not asked to do so keeps its own.
#include <gtest/gtest.h>

#include "display_session.h"
#include "shell/webview/tooltip_reset.h"

namespace vestral::testing {
namespace {

bool press(GtkWidget* widget) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.button = 1;
    gboolean handled = FALSE;
    g_signal_emit_by_name(widget, "button-press-event", event, &handled);
    gdk_event_free(event);
    return handled != FALSE;
}

TEST(TooltipReset, AClickEndsTheTooltipAndStillReachesTheView) {
    ensure_gtk_display();
    GtkWidget* view = gtk_event_box_new();
    GtkWidget* other = gtk_event_box_new();
    g_object_ref_sink(view);
    g_object_ref_sink(other);
    for (GtkWidget* w : {view, other}) gtk_widget_set_tooltip_text(w, "Start transcription");
    platform::end_tooltips_on_click(view);

    EXPECT_FALSE(press(view)) << "the press goes on to the view's own handler";
    EXPECT_FALSE(gtk_widget_get_has_tooltip(view));
    press(other);
    EXPECT_TRUE(gtk_widget_get_has_tooltip(other));
    g_object_unref(view);
    g_object_unref(other);
}

}  // namespace
}  // namespace vestral::testing
