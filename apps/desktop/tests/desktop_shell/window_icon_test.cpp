// The shell's windows show the app mark as their icon, not the desktop's generic one.
#include <gtest/gtest.h>

#include <vector>

#include "display_session.h"
#include "dispatch/app.h"
#include "manifest/manifest.h"
#include "shell/webview/gtk_shell.h"

namespace vestral::platform {
namespace {

TEST(GtkShellWindows, EveryWindowHasTheAppMarkAsItsIcon) {
    vestral::testing::ensure_gtk_display();
    auto shell = make_gtk_shell();
    desktop::App app(*shell, {"vestral-desktop"});
    const manifest::ApplicationContext context = manifest::build_application_context(manifest::embedded_assets());
    ShellHandlers handlers;
    handlers.setup = [&] { shell->request_exit(0); };
    auto built = shell->build(context, app, std::move(handlers));
    ASSERT_TRUE(built) << built.error();

    GList* icons = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(icons), 1u);
    GdkPixbuf* icon = GDK_PIXBUF(icons->data);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 32);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    g_list_free(icons);
    // No window sets an icon of its own over the default.
    GList* windows = gtk_window_list_toplevels();
    EXPECT_GE(g_list_length(windows), 3u);
    for (GList* l = windows; l != nullptr; l = l->next) EXPECT_EQ(gtk_window_get_icon(GTK_WINDOW(l->data)), nullptr);
    g_list_free(windows);
    EXPECT_EQ(shell->run(), 0);
}

}  // namespace
}  // namespace vestral::platform
