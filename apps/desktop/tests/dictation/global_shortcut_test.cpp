// Dictation through a global shortcut: the commands' texts and replacement rules on a fake
// facility, and a real key grab on Xvfb pressed with xdotool.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dictation/global_shortcut.h"
#include "locked_shell.h"
#include "platform/fake/fake_global_shortcuts.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "x11_session.h"

namespace vestral::dictation {
namespace {

using testing::LockedShell;

// Puts DictationShortcutState on a fake facility. The state owns the fake; the raw pointer lets
// tests press shortcuts, force failures and read the recorded calls, and is valid only while the
// state lives.
class GlobalShortcutTest : public ::testing::Test {
protected:
    GlobalShortcutTest() {
        auto owned = std::make_unique<platform::FakeGlobalShortcuts>();
        // Taken before the move, which leaves owned empty.
        fake = owned.get();
        state = std::make_unique<DictationShortcutState>(std::move(owned));
    }
    LockedShell shell;
    platform::FakeGlobalShortcuts* fake = nullptr;
    std::unique_ptr<DictationShortcutState> state;
};

TEST_F(GlobalShortcutTest, RefusesEmptyLongAndInvalidTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The blank text trims to nothing, the 81 letters are over the limit even without their
    // spaces, and the last text is short enough but fails on its key name.
    const Case cases[] = {
        {"  \t ", "Dictation shortcut cannot be empty."},
        {" " + std::string(81, 'a') + " ", "Dictation shortcut is too long."},
        {"Ctrl+Bogus", "Invalid dictation shortcut: unknown key Bogus"},
    };
    for (const Case& c : cases) EXPECT_EQ(state->register_shortcut(shell, c.text).error(), c.error);
    EXPECT_TRUE(fake->calls.empty());
    // 84 characters with the spaces and 80 without: the length is measured after trimming, and 80
    // is still allowed.
    auto exactly = state->register_shortcut(shell, "  " + std::string(80, 'a') + "  ");
    ASSERT_TRUE(exactly);
    EXPECT_EQ(exactly->shortcut, std::string(80, 'a'));
}

TEST_F(GlobalShortcutTest, RegisteringAgainReplacingAndStatus) {
    auto first = state->register_shortcut(shell, " Ctrl+Shift+D ");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, "Dictation shortcut registered.");
    EXPECT_EQ(first->event_name, "vestral://dictation/shortcut");
    EXPECT_EQ(state->register_shortcut(shell, "Ctrl+Shift+D")->message, "Dictation shortcut is already registered.");
    // The first text, once trimmed, equals the second, so the repeat is answered without another
    // call to the facility.
    EXPECT_EQ(fake->calls, std::vector<std::string>{"register Ctrl+Shift+D"});
    EXPECT_EQ(state->register_shortcut(shell, "Alt+F9")->shortcut, "Alt+F9");
    // A different text replaces the old one, which is given up before the new one is requested.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"register Ctrl+Shift+D", "unregister Ctrl+Shift+D", "register Alt+F9"}));

    // One press on the fake yields both events, pressed and then released.
    fake->press("Alt+F9");
    auto events = shell.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"shortcut":"Alt+F9","state":"pressed"})");
    EXPECT_EQ(events[1].payload, R"({"shortcut":"Alt+F9","state":"released"})");

    EXPECT_EQ(state->status()->message, "Dictation shortcut is registered.");
    // The facility loses the keys without the state being told. The status then reports registered
    // as false but still names the stored shortcut.
    fake->drop("Alt+F9");
    auto dropped = state->status();
    EXPECT_FALSE(dropped->registered);
    EXPECT_EQ(dropped->shortcut, "Alt+F9");
    EXPECT_EQ(dropped->message, "No dictation shortcut is registered.");
}

TEST_F(GlobalShortcutTest, FailuresLeaveNoShortcutStored) {
    ASSERT_TRUE(state->register_shortcut(shell, "Ctrl+1"));
    fake->refuse_unregister = true;
    // Replacing begins by unregistering Ctrl+1. When that fails the whole call fails, and the old
    // shortcut is forgotten too.
    EXPECT_EQ(state->register_shortcut(shell, "Ctrl+2").error(), "cannot unregister");
    EXPECT_EQ(state->status()->shortcut, std::nullopt);
    fake->refuse_unregister = false;
    fake->refuse_register = true;
    EXPECT_EQ(state->register_shortcut(shell, "Ctrl+3").error(), "the keys are taken");
    EXPECT_EQ(state->status()->shortcut, std::nullopt);
    // Unregistering with nothing stored is a success, not an error.
    auto none = state->unregister();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->message, "Dictation shortcut unregistered.");
    EXPECT_EQ(none->shortcut, std::nullopt);
}

TEST(X11GlobalShortcut, GrabbedKeysGiveOnePressAndOneRelease) {
    testing::ensure_x_session();
    LockedShell shell;
    DictationShortcutState state(std::make_unique<platform::X11GlobalShortcuts>());
    EXPECT_EQ(state.register_shortcut(shell, "Ctrl+Bogus_Key").error(), "Invalid dictation shortcut: unknown key Bogus_Key");
    ASSERT_TRUE(state.register_shortcut(shell, "Ctrl+Shift+D"));
    // The second keydown of d, with no keyup in between, acts as a key repeat and must not produce
    // a second press.
    testing::xdotool("keydown Control_L keydown Shift_L keydown d keydown d keyup d keyup Shift_L keyup Control_L");
    auto events = shell.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"shortcut":"Ctrl+Shift+D","state":"pressed"})");
    EXPECT_EQ(events[1].payload, R"({"shortcut":"Ctrl+Shift+D","state":"released"})");
    ASSERT_TRUE(state.unregister());
    testing::xdotool("key ctrl+shift+d");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Asks for one event more than the two already seen; the same keys after unregistering must
    // not supply it.
    EXPECT_EQ(shell.wait_for(3).size(), 2u);
}

}  // namespace
}  // namespace vestral::dictation
