#include <gtest/gtest.h>

#include <chrono>

#include "../desktop_shell/display_session.h"
#include "platform/linux/gtk_dialog_host.h"
#include "platform/linux/gtk_window_controls.h"

namespace vestral::testing {
namespace {

// Runs the main loop until `done`, waking at least every 10 ms, for at most 10 seconds.
template <class Done>
void run_until(Done done) {
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
}

// The first shown top-level window that `is_wanted` accepts.
template <class Check>
GtkWidget* find_toplevel(Check is_wanted) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
        auto* w = GTK_WIDGET(l->data);
        if (gtk_widget_get_visible(w) && is_wanted(w)) found = w;
    }
    g_list_free(all);
    return found;
}

TEST(GtkShellHosts, MessageDialogsAnswerThroughTheirResponseAndFallBackOnDismissal) {
    ensure_gtk_display();
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(main);
    auto host = platform::make_gtk_dialog_host(
        [main](std::string_view label) { return label == "main" ? GTK_WINDOW(main) : nullptr; });

    std::optional<std::optional<std::size_t>> pressed;
    host->show_message({"main", "A file already exists", std::string("Overwrite?"), platform::MessageKind::Warning,
                        {"Overwrite", "Cancel"}},
                       [&](std::optional<std::size_t> p) { pressed = p; });
    GtkWidget* message = nullptr;
    run_until([&] { return (message = find_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); })) != nullptr; });
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(message)), GTK_WINDOW(main));
    gtk_dialog_response(GTK_DIALOG(message), 0);
    run_until([&] { return pressed.has_value(); });
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(*pressed, std::optional<std::size_t>(0));

    pressed.reset();
    host->show_message({"main", "m", std::nullopt, platform::MessageKind::Info, {"OK"}},
                       [&](std::optional<std::size_t> p) { pressed = p; });
    run_until([&] { return (message = find_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); })) != nullptr; });
    ASSERT_NE(message, nullptr);
    gtk_dialog_response(GTK_DIALOG(message), GTK_RESPONSE_DELETE_EVENT);
    run_until([&] { return pressed.has_value(); });
    ASSERT_TRUE(pressed.has_value());
    EXPECT_FALSE(pressed->has_value());

    gtk_widget_destroy(main);
}

TEST(GtkShellHosts, FileDialogsAreTitledByWhatTheyAskFor) {
    ensure_gtk_display();
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(main);
    auto host = platform::make_gtk_dialog_host(
        [main](std::string_view label) { return label == "main" ? GTK_WINDOW(main) : nullptr; });
    using Mode = platform::FileDialogRequest::Mode;
    const struct {
        Mode mode;
        bool multiple;
        std::optional<std::string> title;
        const char* shown;
        bool confirms_overwrite;  // asks the user before an existing file is chosen to be replaced
    } cases[] = {
        {Mode::Open, false, std::nullopt, "Open File", false},
        {Mode::Open, true, std::nullopt, "Open Files", false},
        {Mode::OpenFolder, false, std::nullopt, "Select Folder", false},
        {Mode::Save, false, std::nullopt, "Save File", true},
        {Mode::Save, false, std::string("Export SRT subtitles transcript"), "Export SRT subtitles transcript", true},
    };
    for (const auto& c : cases) {
        platform::FileDialogRequest request;
        request.parent_label = "main";
        request.mode = c.mode;
        request.multiple = c.multiple;
        request.title = c.title;
        std::optional<std::vector<std::string>> chosen;
        host->show_file_dialog(request, [&](std::vector<std::string> paths) { chosen = std::move(paths); });
        GtkWidget* dialog = nullptr;
        run_until([&] { return (dialog = find_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); })) != nullptr; });
        ASSERT_NE(dialog, nullptr) << c.shown;
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), c.shown);
        EXPECT_EQ(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog)) != FALSE, c.confirms_overwrite) << c.shown;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        run_until([&] { return chosen.has_value(); });
        ASSERT_TRUE(chosen.has_value());
        EXPECT_TRUE(chosen->empty());
        run_until([] { return find_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); }) == nullptr; });
    }
    gtk_widget_destroy(main);
}

TEST(GtkShellHosts, WindowControlsReachOnlyKnownWindows) {
    ensure_gtk_display();
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(main);
    auto controls = platform::make_gtk_window_controls(
        [main](std::string_view label) { return label == "main" ? GTK_WINDOW(main) : nullptr; });
    EXPECT_EQ(controls->scale_factor("main"), std::optional<double>(1.0));
    EXPECT_EQ(controls->is_maximized("main"), std::optional<bool>(false));
    EXPECT_FALSE(controls->minimize("settings"));
    EXPECT_EQ(controls->outer_position("settings"), std::nullopt);

    GtkSettings* settings = gtk_widget_get_settings(main);
    ASSERT_TRUE(controls->set_theme("main", platform::WindowTheme::Dark));
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    ASSERT_TRUE(controls->set_theme("main", std::nullopt));
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_FALSE(dark);

    // Closing asks the window, as its close button would.
    bool asked = false;
    g_signal_connect(main, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) -> gboolean {
                         *static_cast<bool*>(flag) = true;
                         return TRUE;
                     }),
                     &asked);
    ASSERT_TRUE(controls->close("main"));
    run_until([&] { return asked; });
    EXPECT_TRUE(asked);
    gtk_widget_destroy(main);
}

}  // namespace
}  // namespace vestral::testing
