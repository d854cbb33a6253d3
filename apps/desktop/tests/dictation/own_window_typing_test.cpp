// Dictation typing into a window of our own, whose keys the event loop reads: the typing command
// must leave the loop free to read them while it types.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/utf8_encode.h"
#include "dictation/dictation_desktop.h"
#include "dispatch/app.h"
#include "dispatch/dispatcher.h"
#include "locked_shell.h"
#include "platform/fake/memory_clipboard.h"
#include "platform/fake/scripted_keyboard.h"
#include "platform/linux/x11_key_injector.h"
#include "test_support.h"
#include "x11_session.h"

// After the project's headers: Xlib's macros (Bool, None) would rewrite them.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace vestral::dictation {
namespace {

using Clock = std::chrono::steady_clock;

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer received) {
    const gunichar c = gdk_keyval_to_unicode(event->keyval);
    if (c != 0) append_utf8(*static_cast<std::string*>(received), static_cast<char32_t>(c));
    return TRUE;
}

class OwnWindowTyping : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vestral::testing::ensure_gtk_display(); }

    // The injector types on GTK's display.
    vestral::testing::ScopedEnv display{"DISPLAY", gdk_display_get_name(gdk_display_get_default())};
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    testing::LockedShell shell;
    desktop::App app{shell, {"vestral-desktop"}};
    std::atomic<bool> ptt{true};
    std::atomic<bool> latch{false};
};

TEST_F(OwnWindowTyping, MoreCharactersThanSpareKeysTypeAsThemselves) {
    app.states().manage<DictationDesktop>("dictation", std::make_unique<platform::ScriptedKeyboard>(),
                                          std::make_unique<platform::X11KeyInjector>(), std::make_unique<platform::MemoryClipboard>(),
                                          ptt, latch);
    std::string received;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), &received);
    gtk_widget_show(window);
    vestral::testing::pump_main_loop([&] { return gtk_widget_get_mapped(window); });
    ASSERT_TRUE(gtk_widget_get_mapped(window));
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSetInputFocus(x, GDK_WINDOW_XID(gtk_widget_get_window(window)), RevertToParent, CurrentTime);
    XSync(x, False);
    vestral::testing::pump_main_loop([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(window)); });
    ASSERT_TRUE(gtk_window_has_toplevel_focus(GTK_WINDOW(window)));

    std::string text;
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + 100; ++c) append_utf8(text, c);
    text += " end";
    std::optional<dispatch::Answer> answer;
    dispatch::Invoke inv;
    inv.command = "dictation_insert_text";
    inv.payload = json::Value(json::Value::Object{{"text", json::Value(text)}});
    inv.window_label = "main";
    inv.app = &app;
    std::mutex answer_mutex;
    inv.responder = dispatch::Responder([&](dispatch::Answer a) {
        std::lock_guard lock(answer_mutex);
        answer = std::move(a);
    });
    ASSERT_TRUE(dispatch::handle_invoke(std::move(inv)));
    auto done = [&] {
        std::lock_guard lock(answer_mutex);
        return answer.has_value() && received.find(" end") != std::string::npos;
    };
    for (const auto end = Clock::now() + std::chrono::seconds(30); !done() && Clock::now() < end;) g_main_context_iteration(nullptr, FALSE);
    gtk_widget_destroy(window);
    std::lock_guard lock(answer_mutex);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->json;
    EXPECT_EQ(received, text);
}

}  // namespace
}  // namespace vestral::dictation
