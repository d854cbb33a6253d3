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

}  // namespace
}  // namespace vestral::dictation
