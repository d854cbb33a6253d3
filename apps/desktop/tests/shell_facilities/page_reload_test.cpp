// A new document in a window's web view (a reload) ends the page before it: the listeners it
// left go, and the messages of its channels no longer reach the page shown now, which numbers
// its own channels afresh. The shell here is the only one this program builds: WebKit keeps the
// first shell's scheme handlers for the whole process, and the windows load their pages by them.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../desktop_shell/display_session.h"
#include "dispatch/app.h"
#include "manifest/manifest.h"
#include "shell/facilities/event_facility.h"
#include "shell/facilities/shell_facilities.h"
#include "shell/webview/gtk_shell.h"

namespace vestral::platform {
namespace {

// Runs the main loop until `done`, waking at least every 10 ms, for at most 20 seconds: a web
// process takes its time to start.
template <class Done>
void pump_main_loop(Done done) {
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// The web view of the window titled `title`.
WebKitWebView* view_of(const char* title) {
    WebKitWebView* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
        const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t != nullptr && std::string(t) == title) found = find_view(GTK_WIDGET(l->data));
    }
    g_list_free(all);
    return found;
}

// The page's side of the test: it posts commands to the shell as the front end does, and marks
// where it is with "test_mark"; the shell handles messages in order, so by a mark every
// message the page sent before it has been handled.
struct TestPage {
    WebKitWebView* view = nullptr;
    int marks = 0;
    std::shared_ptr<dispatch::ChannelSink> channels;  // of the last "test_channel"

    bool handle(dispatch::Invoke& inv) {
        if (inv.command == "test_mark") ++marks;
        else if (inv.command == "test_channel") channels = inv.channels;
        else return false;
        inv.responder.resolve_json("null");
        return true;
    }
    static std::string post(std::string_view command, std::string_view payload = "{}") {
        return "window.webkit.messageHandlers.vestral.postMessage(JSON.stringify({cmd: '" + std::string(command) +
               "', payload: " + std::string(payload) + "}));";
    }
    // Runs `script`, then waits until the page has marked its end.
    void run(const std::string& script) {
        const int before = marks;
        const std::string marked = script + post("test_mark");
        webkit_web_view_evaluate_javascript(view, marked.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        pump_main_loop([&] { return marks > before; });
    }
    // Shows a new page of the application's own, which counts the channel messages it is handed.
    void load() {
        const int before = marks;
        const std::string html = "<html><body><script>window.received = 0; window.__vestralChannel = () => { window.received += 1; };" +
                                 post("test_mark") + "</script></body></html>";
        webkit_web_view_load_html(view, html.c_str(), "vestral-app://localhost/index.html");
        pump_main_loop([&] { return marks > before; });
    }
    // The value of a numeric expression in the page.
    std::optional<double> number(const char* expression) {
        struct Result {
            bool done = false;
            std::optional<double> value;
        } result;
        webkit_web_view_evaluate_javascript(
            view, expression, -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<Result*>(data);
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
                if (v != nullptr && jsc_value_is_number(v)) r->value = jsc_value_to_double(v);
                if (v != nullptr) g_object_unref(v);
                r->done = true;
            },
            &result);
        pump_main_loop([&] { return result.done; });
        return result.value;
    }
};

// Page after page in the main window: each listens as its first one did, and a channel of an
// earlier page sends nothing to the page shown now.
void reload_pages(const manifest::ApplicationContext& context, ShellFacilities& facilities, TestPage& page) {
    page.view = view_of(manifest::find_window(context, "main")->title.c_str());
    ASSERT_NE(page.view, nullptr);
    // A page shown while the window's first one still loads can be left unstarted under load:
    // the view commits a document that never runs a script.
    pump_main_loop([&] { return !webkit_web_view_is_loading(page.view); });
    constexpr std::size_t kListensPerPage = 50;
    std::string listens;
    for (std::size_t i = 0; i < kListensPerPage; ++i) {
        listens += TestPage::post("plugin:event|listen", "{event: 'vestral-test://x', handler: 1}");
    }
    for (int n = 0; n < 25; ++n) {
        page.load();
        page.run(listens);
        ASSERT_EQ(facilities.events().listener_count("main", "vestral-test://x"), kListensPerPage) << "page " << n;
    }

    page.run(TestPage::post("test_channel"));
    const std::shared_ptr<dispatch::ChannelSink> earlier = std::move(page.channels);
    ASSERT_NE(earlier, nullptr);
    page.load();
    page.run(TestPage::post("test_channel"));
    ASSERT_NE(page.channels, nullptr);
    earlier->send_json(1, "1");
    page.channels->send_json(1, "2");
    pump_main_loop([&] { return page.channels->queued_messages() == 0 && earlier->queued_messages() == 0; });
    EXPECT_EQ(page.number("window.received"), 1.0) << "only the message of the page shown now";
}

TEST(GtkShellPages, AReloadEndsWhatTheShellHeldForThePageBefore) {
    vestral::testing::ensure_gtk_display();
    auto shell = make_gtk_shell();
    desktop::App app(*shell, {"vestral-desktop"});
    const manifest::ApplicationContext context = manifest::build_application_context(manifest::embedded_assets());
    TestPage page;
    ShellHandlers handlers;
    // The front end's own commands are not this test's.
    handlers.invoke = [&](dispatch::Invoke&& inv) { return page.handle(inv); };
    handlers.setup = [&] {
        reload_pages(context, *shell->facilities(), page);
        shell->request_exit(0);
    };
    auto built = shell->build(context, app, std::move(handlers));
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(shell->run(), 0);
}

}  // namespace
}  // namespace vestral::platform
