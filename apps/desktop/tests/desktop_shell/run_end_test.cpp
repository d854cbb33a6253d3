// The end of the WebKitGTK shell's run: once its loop has ended no window answers any more, yet
// the process still stops the kernel and lets running tasks finish.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "display_session.h"
#include "dispatch/app.h"
#include "manifest/manifest.h"
#include "shell/webview/gtk_shell.h"

namespace vestral::platform {
namespace {

// The titles of the top-level windows that are shown.
std::vector<std::string> shown_windows() {
    std::vector<std::string> titles;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* window = GTK_WINDOW(l->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window))) {
            const gchar* title = gtk_window_get_title(window);
            titles.emplace_back(title != nullptr ? title : "");
        }
    }
    g_list_free(all);
    return titles;
}

// A window left on screen after the loop would stay there frozen until the process is gone.
TEST(GtkShellRunEnd, NoWindowStaysShownOnceTheLoopHasEnded) {
    vestral::testing::ensure_gtk_display();
    auto shell = make_gtk_shell();
    desktop::App app(*shell, {"vestral-desktop"});
    const manifest::ApplicationContext context = manifest::build_application_context(manifest::embedded_assets());
    std::vector<std::string> shown_while_running;
    std::optional<std::vector<std::string>> shown_at_exit;
    ShellHandlers handlers;
    handlers.setup = [&] {
        shell->show_window("main");
        shown_while_running = shown_windows();
        shell->request_exit(0);
    };
    handlers.run_event = [&](RunEvent event) {
        if (event == RunEvent::Exit) shown_at_exit = shown_windows();
    };
    auto built = shell->build(context, app, std::move(handlers));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(shell->run(), 0);
    EXPECT_EQ(shown_while_running.size(), 1u);
    ASSERT_TRUE(shown_at_exit.has_value());
    EXPECT_EQ(*shown_at_exit, std::vector<std::string>{});
}

}  // namespace
}  // namespace vestral::platform
