/*
 * Covers where the overlay windows are placed and which calls they receive when shown, hidden,
 * resized or dragged. Placement is checked as arithmetic, with tables of monitors and sizes. The
 * behaviour tests use a fake overlay that answers geometry questions from its fields and records
 * commands as text, so the order of calls is checked along with their values. The last test places
 * a real GTK window and compares its position on the display with the computed one.
 */
#include <gtest/gtest.h>

#include "desktop_shell/overlay_placement.h"
#include "desktop_shell/window_chrome.h"
#include "dictation/overlay_commands.h"
#include "../dispatch/fake_window_shell.h"
#include "display_session.h"
#include "platform/linux/gtk_overlay_window.h"
#include "test_support.h"

namespace vestral::desktop_shell {
namespace {

using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;

// The work area runs from work_top, an absolute coordinate, to the monitor's bottom edge: a top of
// 700 on a 1080 high monitor leaves 380. The unsigned subtraction also works for a top above y:
// with y 50, height 768 and top 0 it wraps to 818, which again ends at the bottom.
Monitor monitor_at(int32_t x, int32_t y, uint32_t width = 1920, uint32_t height = 1080, int32_t work_top = 0) {
    return {{x, y}, {width, height}, {x, work_top}, {width, height - uint32_t(work_top - y)}};
}

TEST(OverlayPlacement, BottomCentrePosition) {
    // The gap below the overlay is a tenth of the monitor's height. In the first case x is (1920 -
    // 600) / 2 = 660 and y is 1080 - 120 - 108 = 852. In the last, 768 / 10 gives 76, so y is 50 +
    // 768 - 99 - 76 = 643. Results that would start left of or above the monitor stop at its edge.
    const struct {
        Monitor monitor;
        std::optional<PhysicalSize> overlay;
        PhysicalPosition expected;
    } cases[] = {
        {monitor_at(0, 0), PhysicalSize{600, 120}, {660, 852}},
        {monitor_at(-1920, 0), PhysicalSize{600, 120}, {-1260, 852}},
        {monitor_at(0, 0), PhysicalSize{2000, 120}, {0, 852}},   // wider than the monitor
        {monitor_at(0, 0), PhysicalSize{600, 1000}, {660, 0}},   // taller than the space left
        {monitor_at(0, 0), std::nullopt, {600, 772}},            // 720 x 200 assumed
        {monitor_at(100, 50, 1366, 768), PhysicalSize{501, 99}, {532, 643}},  // odd difference truncates; gap 76
    };
    for (const auto& c : cases) EXPECT_EQ(bottom_centre_position(c.monitor, c.overlay), c.expected);
}

TEST(OverlayPlacement, ResizeKeepsTheBottomEdgeBelowTheWorkAreaTop) {
    // The bottom edge is y plus the old height, and the new top is that minus the new height: 800
    // + 100 - 300 = 600. When the work area's top is lower, it wins, and the bottom edge then
    // moves down instead.
    const struct {
        int32_t y;
        uint32_t old_height;
        // The new height is logical and is multiplied by scale; y and old_height are already in
        // physical pixels.
        double height, scale;
        std::optional<int32_t> work_top;
        int32_t expected;
    } cases[] = {
        {800, 100, 300, 1.0, 0, 600},
        {800, 100, 300, 1.0, 650, 650},      // stops at the work area's top
        {800, 100, 300, 1.0, std::nullopt, 600},
        {800, 300, 100, 1.0, 0, 1000},       // shrinking moves the top down
        {800, 100, 100.5, 1.5, 0, 749},      // 150.75 rounds to 151
        {800, 100, 0.5, 1.0, 0, 899},        // a half rounds away from zero
        {800, 100, -5, 1.0, 0, 900},         // negative heights count as 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(anchored_top_after_resize(c.y, c.old_height, c.height, c.scale, c.work_top), c.expected) << c.height;
    }
}

// Clearing an optional field imitates a platform that cannot answer that question. The setters
// only record, so position and size stay as the test set them, whatever is asked for.
class FakeOverlay final : public platform::OverlayWindow {
public:
    // Together with the height of 100 below, this puts the bottom edge at 900.
    std::optional<PhysicalPosition> position = PhysicalPosition{0, 800};
    std::optional<PhysicalSize> size = PhysicalSize{502, 100};
    std::optional<Monitor> current, primary;
    std::vector<std::string> calls;

    std::optional<PhysicalPosition> outer_position() override { return position; }
    std::optional<PhysicalSize> outer_size() override { return size; }
    // No scale is reported, so the code under test has to manage without one.
    std::optional<double> scale_factor() override { return std::nullopt; }
    std::optional<Monitor> current_monitor() override { return current; }
    std::optional<Monitor> primary_monitor() override { return primary; }
    void set_logical_size(double w, double h) override { calls.push_back("size " + std::to_string(int(w)) + "x" + std::to_string(int(h))); }
    void set_outer_position(PhysicalPosition p) override {
        calls.push_back("move " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void set_always_on_top(bool on) override { calls.push_back(on ? "on top" : "not on top"); }
    void set_visible_on_all_workspaces(bool on) override { calls.push_back(on ? "all workspaces" : "one workspace"); }
    void set_ignore_cursor_events(bool ignore) override { calls.push_back(ignore ? "click-through" : "clickable"); }
    void show() override { calls.push_back("show"); }
    void hide() override { calls.push_back("hide"); }
    void begin_move_drag() override { calls.push_back("drag"); }
};

class OverlayVisibilityTest : public ::testing::Test {
protected:
    // A missing log reads as empty text, so a test can check that nothing was written without
    // looking for the file first.
    std::string log() const {
        const auto path = home_.path() / "desktop.log";
        return std::filesystem::exists(path) ? read_bytes(path) : "";
    }
    TempDir home_;
    ScopedEnv env_{"VESTRAL_HOME", home_.path().string()};
};

TEST_F(OverlayVisibilityTest, ShowingPlacesOnTheMainWindowsMonitorAndMarksThePill) {
    FakeOverlay overlay, main_window;
    overlay.current = monitor_at(0, 0);
    main_window.current = monitor_at(-1920, 0);
    overlay.size = PhysicalSize{600, 120};
    // The overlay itself is on another monitor, so the result shows that the main window's monitor
    // wins: -1920 + 660 = -1260. Centring uses the outer size of 600 x 120, not the requested 300
    // x 60. Click-through is set before show and again after it.
    apply_overlay_visibility(overlay, &main_window, "dictation-overlay", 300, 60, true, false, true);
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"size 300x60", "move -1260,852", "on top", "all workspaces",
                                                       "click-through", "show", "click-through"}));
    EXPECT_NE(log().find("Z stage: pill stage=native_shown t_ms="), std::string::npos);
}

TEST_F(OverlayVisibilityTest, LiveOverlayAndHidingWriteNoStageRecord) {
    FakeOverlay overlay;
    overlay.primary = monitor_at(0, 0);
    apply_overlay_visibility(overlay, nullptr, "live-overlay", 502, 124, true, true, true);
    // (1920 - 502) / 2 = 709 and 1080 - 100 - 108 = 872; the requested height of 124 plays no
    // part.
    EXPECT_EQ(overlay.calls[1], "move 709,872");  // its own outer size, on the primary monitor
    EXPECT_EQ(overlay.calls.back(), "clickable");
    apply_overlay_visibility(overlay, nullptr, "dictation-overlay", 300, 60, false, false, false);
    EXPECT_EQ(overlay.calls.back(), "hide");
    EXPECT_EQ(overlay.calls[overlay.calls.size() - 2], "size 300x60") << "the size is applied before hiding";
    // Neither showing the live overlay nor hiding the dictation one leaves a record, so both
    // conditions are checked at once.
    EXPECT_EQ(log(), "");
}

// Start-up leaves the hidden bubble click-through and the live panel clickable; a window the
// manifest lacks is passed over.
TEST(OverlayStartUp, TheBubbleIgnoresTheMouseAndTheLivePanelTakesIt) {
    struct Shell final : testing::FakeWindowShell {
        FakeOverlay bubble, live;
        bool has_live = true;
        platform::OverlayWindow* native_window(std::string_view label) override {
            if (label == "dictation-overlay") return &bubble;
            return label == "live-overlay" && has_live ? &live : nullptr;
        }
    } shell;
    prepare_overlay_windows(shell);
    EXPECT_EQ(shell.bubble.calls, std::vector<std::string>{"click-through"});
    EXPECT_EQ(shell.live.calls, std::vector<std::string>{"clickable"});
    shell.has_live = false;
    prepare_overlay_windows(shell);
    // The fake keeps its calls across both runs, so the bubble has two entries, while the absent
    // live panel gains none.
    EXPECT_EQ(shell.bubble.calls, (std::vector<std::string>{"click-through", "click-through"}));
    EXPECT_EQ(shell.live.calls, std::vector<std::string>{"clickable"});
}

// Outside Windows the live panel's page asks the shell to move the panel with the pointer.
TEST(OverlayDrag, APressOnTheLivePanelHandsItToTheWindowManager) {
    // Each label has its own overlay, so a drag sent to the wrong window would show up in that
    // window's calls.
    struct Shell final : testing::FakeWindowShell {
        FakeOverlay bubble, live, main_window;
        platform::OverlayWindow* native_window(std::string_view label) override {
            if (label == "dictation-overlay") return &bubble;
            return label == "live-overlay" ? &live : label == "main" ? &main_window : nullptr;
        }
    } shell;
    ASSERT_TRUE(dictation::live_overlay_begin_drag(shell));
    EXPECT_EQ(shell.live.calls, std::vector<std::string>{"drag"});
    EXPECT_TRUE(shell.bubble.calls.empty());
    EXPECT_TRUE(shell.main_window.calls.empty());
}

TEST_F(OverlayVisibilityTest, LiveResizeAnchorsTheBottomOrPlacesAfresh) {
    FakeOverlay overlay;
    // The work area starts at 700. Growing to 300 from a bottom edge of 900 would put the top at
    // 600, so it stops at 700.
    overlay.current = monitor_at(0, 0, 1920, 1080, 700);
    apply_live_overlay_resize(overlay, nullptr, 502, 300);
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"size 502x300", "move 0,700"}));
    overlay.calls.clear();
    // Without a position there is no bottom edge to keep, so the panel is placed at the bottom
    // centre again. The height is still 100, because the fake does not take on the new size.
    overlay.position.reset();
    apply_live_overlay_resize(overlay, nullptr, 502, 300);
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"size 502x300", "move 709,872"}));
    overlay.calls.clear();
    overlay.current.reset();
    apply_live_overlay_resize(overlay, nullptr, 502, 300);
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"size 502x300"})) << "no monitor: left where it is";
}

TEST_F(OverlayVisibilityTest, ChromeTakesTheUnsupportedPath) {
    apply_window_material();
    EXPECT_NE(log().find("Z window_material: backdrop skipped (os build None < 22000 or unsupported)\n"), std::string::npos);
    EXPECT_FALSE(main_window_material_active());
    FakeOverlay overlay;
    apply_overlay_chrome(overlay, false, true);
    // The second argument decides whether the window takes the mouse; that part still applies
    // although no material becomes active.
    apply_overlay_chrome(overlay, true, true);
    EXPECT_EQ(overlay.calls, (std::vector<std::string>{"click-through", "clickable"}));
    EXPECT_FALSE(overlay_material_active());
}

TEST(GtkOverlay, LandsAtTheComputedPosition) {
    testing::ensure_gtk_display();
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A window frame would shift the origin and the outer size away from the computed numbers.
    gtk_window_set_decorated(GTK_WINDOW(widget), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(widget), 600, 120);
    // Realizing creates the underlying GDK window, whose origin is read below, without showing it
    // yet.
    gtk_widget_realize(widget);
    platform::GtkOverlayWindow overlay(GTK_WINDOW(widget));
    TempDir home;
    ScopedEnv env("VESTRAL_HOME", home.path().string());
    apply_overlay_visibility(overlay, nullptr, "live-overlay", 600, 120, true, false, false);

    const auto monitor = overlay.current_monitor();
    ASSERT_TRUE(monitor.has_value());
    const PhysicalPosition expected = bottom_centre_position(*monitor, PhysicalSize{600, 120});
    // These numbers hold for a 1920 x 1080 monitor at the origin, so the test display has to have
    // that size.
    EXPECT_EQ(expected, (PhysicalPosition{660, 852}));
    // The X server places the window once the requests are flushed and answered.
    testing::pump_main_loop([&] {
        gint x = -1, y = -1;
        gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
        return x == expected.x && y == expected.y;
    });
    // Read once more after the wait, so a mismatch is reported with the window's real coordinates.
    gint x = -1, y = -1;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    EXPECT_EQ((PhysicalPosition{x, y}), expected);
    gtk_widget_destroy(widget);
}

}  // namespace
}  // namespace vestral::desktop_shell
