// The end of the WebKitGTK shell's run: once its loop has ended no window answers any more, yet
// the process still stops the kernel and lets running tasks finish.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display_session.h"
#include "dispatch/app.h"
#include "manifest/manifest.h"
#include "platform/linux/x11_focus_ping.h"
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

// Runs a shell of the application's windows until its loop ends: `during` runs in the loop,
// which it is to end; `at_exit` as the run ends.
void run_to_end(const std::function<void(AppShell&)>& during, const std::function<void()>& at_exit) {
    vestral::testing::ensure_gtk_display();
    auto shell = make_gtk_shell();
    desktop::App app(*shell, {"vestral-desktop"});
    const manifest::ApplicationContext context = manifest::build_application_context(manifest::embedded_assets());
    ShellHandlers handlers;
    handlers.setup = [&] { during(*shell); };
    handlers.run_event = [&](RunEvent event) {
        if (event == RunEvent::Exit) at_exit();
    };
    auto built = shell->build(context, app, std::move(handlers));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(shell->run(), 0);
}

// A window left on screen after the loop would stay there frozen until the process is gone.
TEST(GtkShellRunEnd, NoWindowStaysShownOnceTheLoopHasEnded) {
    std::vector<std::string> shown_while_running;
    std::optional<std::vector<std::string>> shown_at_exit;
    run_to_end(
        [&](AppShell& shell) {
            shell.show_window("main");
            shown_while_running = shown_windows();
            shell.request_exit(0);
        },
        [&] { shown_at_exit = shown_windows(); });
    EXPECT_EQ(shown_while_running.size(), 1u);
    ASSERT_TRUE(shown_at_exit.has_value());
    EXPECT_EQ(*shown_at_exit, std::vector<std::string>{});
}

// Typing still running as the run ends asks none of our windows whether it read its keys: no
// loop is left to answer.
TEST(GtkShellRunEnd, OurWindowsAnswerNoPingOnceTheLoopHasEnded) {
    std::optional<bool> running, at_exit;
    run_to_end(
        [&](AppShell& shell) {
            running = own_event_loop_running();
            shell.request_exit(0);
        },
        [&] { at_exit = own_event_loop_running(); });
    set_own_event_loop_running(true);
    EXPECT_EQ(running, true);
    EXPECT_EQ(at_exit, false);
}

}  // namespace
}  // namespace vestral::platform
