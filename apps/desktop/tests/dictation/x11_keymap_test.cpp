// The X11 injector's key state and bindings on a real X server: batches cut short, and the
// keyboard map changing under the injector (a new layout).
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include "platform/linux/x11_key_injector.h"
#include "x11_session.h"

namespace vestral::dictation {
namespace {

using platform::InjectedKey;

class X11KeymapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_x_session(); }
    platform::X11KeyInjector keys;
};

TEST_F(X11KeymapTest, ABatchCutShortLetsGoOfTheKeysItPressed) {
    // 0x07 is a key no keyboard has: the batch ends there, after Control went down.
    const InjectedKey batch[] = {{0x11, 0, true}, {0x07, 0, true}, {0x07, 0, false}, {0x11, 0, false}};
    EXPECT_EQ(keys.send(batch), 1u);
    EXPECT_FALSE(keys.key_down(0x11));
}

TEST_F(X11KeymapTest, PuttingAltBackPressesOnlyTheAltKeysItLetGoOf) {
    // The user let go of Alt between the check and the release: there is nothing to put back.
    const InjectedKey release[] = {{0x12, 0, false}};
    const InjectedKey restore[] = {{0x12, 0, true}};
    EXPECT_EQ(keys.send(release), 1u);
    EXPECT_EQ(keys.send(restore), 1u);
    EXPECT_FALSE(keys.key_down(0x12));
    // A held Alt is let go of and pressed again.
    testing::xdotool("keydown Alt_L");
    ASSERT_TRUE(keys.key_down(0x12));
    EXPECT_EQ(keys.send(release), 1u);
    EXPECT_FALSE(keys.key_down(0x12));
    EXPECT_EQ(keys.send(restore), 1u);
    EXPECT_TRUE(keys.key_down(0x12));
    testing::xdotool("keyup Alt_L");
}

// The key code whose first symbol is `sym`, or 0.
int code_typing(Display* d, KeySym sym) {
    int min_code = 8, max_code = 255, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    int found = 0;
    for (int code = min_code; code <= max_code && found == 0; ++code) {
        if (map[(code - min_code) * per_code] == sym) found = code;
    }
    XFree(map);
    return found;
}

void bind(Display* d, int code, KeySym lower, KeySym upper) {
    KeySym syms[2] = {lower, upper};
    XChangeKeyboardMapping(d, code, 2, syms, 1);
    XSync(d, False);
}

TEST_F(X11KeymapTest, ANewKeyboardMapStillTypesTheText) {
    testing::TextTarget target;
    const InjectedKey zhe[] = {{0, U'\u0436', true}, {0, U'\u0436', false}};
    ASSERT_EQ(keys.send(zhe), 2u);
    ASSERT_EQ(target.wait_for("\u0436"), "\u0436");
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int code = code_typing(d, 0x01000000 | 0x0436);
    ASSERT_NE(code, 0);
    // The new layout gives the code the injector had bound a letter of its own.
    bind(d, code, XK_q, XK_Q);
    EXPECT_EQ(keys.send(zhe), 2u);
    EXPECT_EQ(target.wait_for("\u0436\u0436"), "\u0436\u0436");
    bind(d, code, NoSymbol, NoSymbol);
    XCloseDisplay(d);
}

}  // namespace
}  // namespace vestral::dictation
