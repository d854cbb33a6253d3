// Events emitted from other threads (capture workers, the shortcut listener, download tasks) reach
// the pages through the GTK thread: WebKit may be called from that thread only.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display_session.h"
#include "dispatch/app.h"
#include "manifest/manifest.h"
#include "shell/webview/gtk_shell.h"

namespace {

struct Evaluation {
    std::thread::id thread;
    std::string script;
};
std::mutex evaluations_mutex;
std::vector<Evaluation> evaluations;

}  // namespace

// This program's definition comes before WebKit's: every script the shell evaluates is noted with
// its thread here, then goes on to WebKit.
extern "C" void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length, const char* world_name,
                                                    const char* source_uri, GCancellable* cancellable, GAsyncReadyCallback callback,
                                                    gpointer user_data) {
    {
        std::lock_guard lock(evaluations_mutex);
        evaluations.push_back({std::this_thread::get_id(), script});
    }
    using Evaluate = void (*)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*, GAsyncReadyCallback, gpointer);
    static const auto webkit = reinterpret_cast<Evaluate>(::dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript"));
    webkit(view, script, length, world_name, source_uri, cancellable, callback, user_data);
}

namespace vestral::platform {
namespace {

TEST(GtkShellEvents, AnEventEmittedFromAnotherThreadIsDeliveredOnTheGtkThread) {
    vestral::testing::ensure_gtk_display();
    auto shell = make_gtk_shell();
    desktop::App app(*shell, {"vestral-desktop"});
    const manifest::ApplicationContext context = manifest::build_application_context(manifest::embedded_assets());
    const std::thread::id gtk_thread = std::this_thread::get_id();
    ShellHandlers handlers;
    handlers.setup = [&] {
        std::thread([&] {
            shell->emit_to("main", "vestral-test://to-main", "1");
            shell->emit_all("vestral-test://to-all", "2");
        }).join();
        // Queued behind the two deliveries, so they are made before the loop ends.
        shell->run_on_main([&] { shell->request_exit(0); });
    };
    auto built = shell->build(context, app, std::move(handlers));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(shell->run(), 0);

    std::lock_guard lock(evaluations_mutex);
    bool to_main = false, to_all = false;
    for (const Evaluation& e : evaluations) {
        if (e.script.find("vestral-test://") == std::string::npos) continue;
        to_main = to_main || e.script.find("to-main") != std::string::npos;
        to_all = to_all || e.script.find("to-all") != std::string::npos;
        EXPECT_EQ(e.thread, gtk_thread) << e.script;
    }
    EXPECT_TRUE(to_main);
    EXPECT_TRUE(to_all);
}

}  // namespace
}  // namespace vestral::platform
