/*
 * Requests a GTK window's menu before and after the window is shown and expects a different error
 * each time.
 */
#include <gtest/gtest.h>

#include "display_session.h"
#include "platform/linux/gtk_window_menu.h"
#include "platform/window_menu.h"

namespace vestral::platform {
namespace {

TEST(GtkWindowMenu, WithoutAWindowManagerThereIsNoMenu) {
    testing::ensure_gtk_display();
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    EXPECT_EQ(show_gtk_window_menu(GTK_WINDOW(widget)).error(), "The window has no native window yet.");
    // Showing a toplevel also realizes it, which gives it the native window the first call lacked.
    gtk_widget_show(widget);
    auto shown = show_gtk_window_menu(GTK_WINDOW(widget));
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error(), kNoWindowMenu);
    gtk_widget_destroy(widget);
}

}  // namespace
}  // namespace vestral::platform
