// The overlay commands on real GTK windows: the sizes the X server gives the windows.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>

#include <map>

#include "../desktop_shell/display_session.h"
#include "../dispatch/fake_window_shell.h"
#include "dictation/overlay_commands.h"
#include "manifest/manifest.h"
#include "platform/linux/gtk_overlay_window.h"
#include "test_support.h"

namespace vestral::dictation {
namespace {

class GtkOverlayShell : public vestral::testing::FakeWindowShell {
public:
    platform::OverlayWindow* native_window(std::string_view label) override {
        auto it = overlays.find(std::string(label));
        return it == overlays.end() ? nullptr : it->second.get();
    }
    std::map<std::string, std::unique_ptr<platform::OverlayWindow>> overlays;
};

struct Size {
    unsigned width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// The X window's own size, as XGetGeometry reports it, once the server has it.
Size x_geometry(GtkWidget* widget, Size want) {
    Size got;
    vestral::testing::pump_main_loop([&] {
        GdkWindow* window = gtk_widget_get_window(widget);
        if (window == nullptr) return false;
        Window root;
        int x, y;
        unsigned border, depth;
        XGetGeometry(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &root, &x, &y, &got.width, &got.height, &border, &depth);
        return got == want;
    });
    return got;
}

class OverlayGeometry : public ::testing::Test {
protected:
    OverlayGeometry() {
        vestral::testing::ensure_gtk_display();
        const manifest::ApplicationContext context = manifest::build_application_context(manifest::embedded_assets());
        for (const char* label : {kDictationOverlay, kLiveOverlay}) {
            GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
            // As the shell makes the manifest's overlays: of a size the user may not change, and not
            // realized before they are first shown.
            const manifest::WindowConfig* config = manifest::find_window(context, label);
            platform::fix_window_size(GTK_WINDOW(w), config->width, config->height);
            widgets[label] = w;
            shell.overlays[label] = std::make_unique<platform::GtkOverlayWindow>(GTK_WINDOW(w));
        }
    }
    ~OverlayGeometry() override {
        for (auto& [_, w] : widgets) gtk_widget_destroy(w);
    }
    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    GtkOverlayShell shell;
    std::map<std::string, GtkWidget*> widgets;
};

TEST_F(OverlayGeometry, ShownOverlaysTakeTheirClampedSizes) {
    struct Case {
        const char* label;
        std::optional<double> value;
        Size want;
    };
    const Case cases[] = {
        {kDictationOverlay, std::nullopt, {262, 68}}, {kDictationOverlay, 1000, {422, 68}}, {kDictationOverlay, 10, {262, 68}},
        {kLiveOverlay, 300, {502, 302}},              {kLiveOverlay, 50, {502, 124}},
    };
    for (const Case& c : cases) {
        const bool dictation = std::string_view(c.label) == kDictationOverlay;
        auto r = dictation ? dictation_overlay_set_visible(shell, true, c.value) : live_overlay_set_visible(shell, true, c.value);
        ASSERT_TRUE(r) << c.label;
        EXPECT_EQ(x_geometry(widgets[c.label], c.want), c.want) << c.label << " " << c.value.value_or(-1);
    }
}

// A shown overlay sits centred above the bottom tenth of its monitor, by the size it was just given.
TEST_F(OverlayGeometry, ShownOverlaysArePlacedByTheirNewSize) {
    struct Case {
        const char* label;
        double value;
        Size want;
    };
    const Case cases[] = {{kLiveOverlay, 280, {502, 302}}, {kDictationOverlay, 400, {422, 68}}, {kDictationOverlay, 300, {322, 68}}};
    for (const Case& c : cases) {
        const bool dictation = std::string_view(c.label) == kDictationOverlay;
        ASSERT_TRUE(dictation ? dictation_overlay_set_visible(shell, true, c.value) : live_overlay_set_visible(shell, true, c.value));
        ASSERT_EQ(x_geometry(widgets[c.label], c.want), c.want) << c.label;
        GdkWindow* window = gtk_widget_get_window(widgets[c.label]);
        GdkRectangle monitor{};
        gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(gdk_window_get_display(window), window), &monitor);
        const int left = monitor.x + (monitor.width - int(c.want.width)) / 2;
        const int top = monitor.y + monitor.height - int(monitor.height * 0.1) - int(c.want.height);
        gint x = 0, y = 0;
        vestral::testing::pump_main_loop([&] {
            gdk_window_get_origin(window, &x, &y);
            return x == left && y == top;
        });
        EXPECT_EQ(x, left) << c.label << " " << c.value;
        EXPECT_EQ(y, top) << c.label << " " << c.value;
    }
}

TEST_F(OverlayGeometry, ResizeKeepsTheBottomEdgeAndHidingUnmaps) {
    ASSERT_TRUE(live_overlay_set_visible(shell, true, 102));
    ASSERT_EQ(x_geometry(widgets[kLiveOverlay], {502, 124}), (Size{502, 124}));
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widgets[kLiveOverlay]), &x, &y);
    const int bottom = y + 124;
    ASSERT_TRUE(live_overlay_resize(shell, 200));
    EXPECT_EQ(x_geometry(widgets[kLiveOverlay], {502, 222}), (Size{502, 222}));
    vestral::testing::pump_main_loop([&] {
        gdk_window_get_origin(gtk_widget_get_window(widgets[kLiveOverlay]), &x, &y);
        return y + 222 == bottom;
    });
    EXPECT_EQ(y + 222, bottom);
    ASSERT_TRUE(live_overlay_set_visible(shell, false, 300));
    EXPECT_FALSE(gtk_widget_get_visible(widgets[kLiveOverlay]));
}

}  // namespace
}  // namespace vestral::dictation

