// The hotkey's hold and tap chords, modifier-plus-key shortcuts and shortcut recording, driven
// by a scripted keyboard.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "dictation/dictation_hook.h"
#include "dictation/shortcut_vocabulary.h"
#include "event_sink.h"
#include "no_new_threads.h"
#include "platform/fake/scripted_keyboard.h"
#include "test_support.h"

namespace vestral::dictation {
namespace {

using Clock = std::chrono::steady_clock;
using desktop::ShortcutRecordPayload;

// Runs a DictationHook on a scripted keyboard. Members are built in declaration order and
// destroyed in reverse, so VESTRAL_HOME points at the temporary directory before the hook exists,
// and the keyboard and the flag outlive the hook that uses them.
class DictationHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        ptt.store(true);
    }
    // A failed ASSERT in here leaves only this helper, and the calling test goes on.
    void register_shortcut(const std::string& text) {
        auto status = hook.register_hotkey(text, [this](bool pressed) { sink.push(pressed); });
        ASSERT_TRUE(status.registered) << status.message;
        ASSERT_EQ(status.message, "Dictation hotkey is active.");
    }
    // Reads the log anew on each call, so it can be polled; a log that does not exist yet gives an
    // empty string.
    std::string log_text() {
        std::ifstream in(home.path() / "desktop.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Whether `done` came true: the watchdog's threads may be late on a busy machine, so only a
    // hang ends the wait.
    static bool eventually(const std::function<bool()>& done) {
        // The condition is checked before the first sleep, so one that already holds costs no
        // wait. The return asks once more, so a change during the last sleep still counts.
        for (const auto cap = Clock::now() + std::chrono::minutes(1); !done() && Clock::now() < cap;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    platform::ScriptedKeyboard keyboard;
    // True gives the hold behaviour, where a modifier chord stays pressed while it is held. Tests
    // that store false get the tap behaviour, where press and release come together at the first
    // key release.
    std::atomic<bool> ptt{true};
    // Before the hook: its threads deliver into them until it is destroyed.
    testing::EventSink<bool> sink;
    testing::EventSink<ShortcutRecordPayload> records;
    // The 220 ms are the time a modifier chord must be held before its press is sent.
    DictationHook hook{keyboard, ptt, HookTimings{std::chrono::milliseconds(220), std::chrono::milliseconds(100)}};
};

TEST_F(DictationHookTest, HoldChordPressesAfterTheDelayAndReleasesOnBreak) {
    register_shortcut("LControl+LCommand");
    keyboard.down(vk::LControl);
    // Taken before the second key goes down, so the measured span can only be longer than the
    // delay and the lower bound holds however late the emitter thread runs.
    const auto engaged = Clock::now();
    keyboard.down(vk::LWin);
    ASSERT_EQ(sink.wait_for(1), std::vector<bool>{true});
    EXPECT_GE(sink.arrivals()[0] - engaged, std::chrono::milliseconds(220));
    keyboard.up(vk::LWin);
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    // The chord already broke when LWin came up, so letting go of its other key must not send a
    // second release.
    keyboard.up(vk::LControl);
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

TEST_F(DictationHookTest, AnotherKeyWithinTheDelayCancelsThePress) {
    register_shortcut("LControl+LCommand");
    keyboard.down(vk::LControl);
    keyboard.down(vk::LWin);
    // 0x41 is the A key. It follows the chord at once, inside the 220 ms, and so drops the pending
    // press.
    keyboard.tap(0x41);
    // 500 ms is more than twice the 220 ms delay, so a press that was merely late would still show
    // up here.
    EXPECT_EQ(sink.settle(std::chrono::milliseconds(500)), std::vector<bool>{});
}

TEST_F(DictationHookTest, AHoldWhoseDelayCannotStartIsDroppedAndTheNextOneWorks) {
    register_shortcut("LControl+LCommand");
    {
        // No thread can start while this guard lives, so the delay has nothing to run on. The
        // inner scope ends the guard before the keys are tried again.
        vestral::testing::NoNewThreads no_threads;
        keyboard.down(vk::LControl);
        keyboard.down(vk::LWin);
    }
    EXPECT_EQ(sink.settle(std::chrono::milliseconds(500)), std::vector<bool>{});
    // LControl stays down throughout, so releasing and pressing LWin is enough to complete the
    // chord a second time.
    keyboard.up(vk::LWin);
    keyboard.down(vk::LWin);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
    keyboard.up(vk::LWin);
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
}

TEST_F(DictationHookTest, TapChordEmitsBothAtTheFirstRelease) {
    ptt.store(false);
    register_shortcut("LControl+LCommand");
    keyboard.down(vk::LControl);
    keyboard.down(vk::LWin);
    // With the whole chord down nothing is sent yet: it counts as a tap only once a key comes up
    // with no other key in between.
    EXPECT_EQ(sink.settle(), std::vector<bool>{});
    keyboard.up(vk::LWin);
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    keyboard.up(vk::LControl);
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

TEST_F(DictationHookTest, SpoiledTapsEmitNothing) {
    ptt.store(false);
    register_shortcut("LControl+LCommand");
    // Another key in between.
    keyboard.down(vk::LControl);
    keyboard.down(vk::LWin);
    keyboard.tap(0x41);
    keyboard.up(vk::LWin);
    keyboard.up(vk::LControl);
    // Shift added: the generic bits no longer agree, and Shift is outside the chord.
    keyboard.down(vk::LControl);
    keyboard.down(vk::LWin);
    keyboard.down(vk::LShift);
    keyboard.up(vk::LWin);
    keyboard.up(vk::LShift);
    keyboard.up(vk::LControl);
    // One check covers both attempts, since the sink keeps whatever the first one might have sent.
    EXPECT_EQ(sink.settle(), std::vector<bool>{});
}

TEST_F(DictationHookTest, MainKeyRepeatPressesOnceAndModifierBreakReleases) {
    register_shortcut("Ctrl+Shift+A");
    // Ctrl and Shift without a side accept either key, so the left Ctrl together with the right
    // Shift matches.
    keyboard.down(vk::LControl);
    keyboard.down(vk::RShift);
    keyboard.down(0x41);
    keyboard.down(0x41);  // key repeat
    keyboard.down(0x41);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
    // Losing a modifier ends the press although A is still down; the A release that follows then
    // has nothing left to end.
    keyboard.up(vk::RShift);
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    keyboard.up(0x41);
    keyboard.up(vk::LControl);
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

TEST_F(DictationHookTest, ExtraModifierPreventsAMatch) {
    register_shortcut("Ctrl+A");
    keyboard.down(vk::LControl);
    // LMenu is the left Alt key, which Ctrl+A does not name.
    keyboard.down(vk::LMenu);
    keyboard.tap(0x41);
    keyboard.up(vk::LMenu);
    keyboard.up(vk::LControl);
    EXPECT_EQ(sink.settle(), std::vector<bool>{});
}

TEST_F(DictationHookTest, UnregisterDuringAPressReleases) {
    register_shortcut("Ctrl+A");
    keyboard.down(vk::LControl);
    keyboard.down(0x41);
    ASSERT_EQ(sink.wait_for(1), std::vector<bool>{true});
    // Unregistering sends the release that the open press still needs, so the receiver is not left
    // in the pressed state.
    auto status = hook.unregister_hotkey();
    EXPECT_FALSE(status.registered);
    EXPECT_EQ(status.shortcut, std::nullopt);
    EXPECT_EQ(status.message, "Dictation hotkey is disabled.");
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    // Ctrl is still down, so this second A would complete the shortcut if it were still
    // registered.
    keyboard.up(0x41);
    keyboard.down(0x41);
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

TEST_F(DictationHookTest, RegistrationOutcomes) {
    auto bad = hook.register_hotkey("A+B", [](bool) {});
    EXPECT_FALSE(bad.registered);
    EXPECT_EQ(bad.shortcut, "A+B");
    EXPECT_EQ(bad.message, "Could not parse dictation shortcut 'A+B'.");
    // A text that cannot be parsed is turned down before any listener is started.
    EXPECT_EQ(keyboard.starts, 0);
    register_shortcut(" Ctrl+A ");
    register_shortcut("Ctrl+B");
    EXPECT_EQ(keyboard.starts, 1);  // a running listener is reused
}

TEST(DictationHookNoListener, RefusedListenerGivesTheInstallFailure) {
    platform::ScriptedKeyboard keyboard;
    keyboard.refuse_start = true;
    std::atomic<bool> ptt{true};
    DictationHook hook{keyboard, ptt};
    auto status = hook.register_hotkey("Ctrl+A", [](bool) {});
    EXPECT_FALSE(status.registered);
    EXPECT_EQ(status.message, "Could not install the Windows keyboard hook for the dictation hotkey.");
    // Recording needs the same listener, so it is refused as well.
    auto recording = hook.record_start([](const ShortcutRecordPayload&) {});
    EXPECT_FALSE(recording.active);
}

TEST_F(DictationHookTest, ThreadsThatCannotStartAreStartedByTheNextRegistration) {
    {
        // The keyboard does not refuse here; it is the missing threads that make the registration
        // fail, with the same message as a refused listener.
        vestral::testing::NoNewThreads no_threads;
        auto status = hook.register_hotkey("Ctrl+A", [](bool) {});
        EXPECT_FALSE(status.registered);
        EXPECT_EQ(status.message, "Could not install the Windows keyboard hook for the dictation hotkey.");
    }
    register_shortcut("Ctrl+A");
    keyboard.down(vk::LControl);
    keyboard.down(0x41);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
}

TEST_F(DictationHookTest, AWatchdogThatCannotStartIsStartedWithTheNextListener) {
    // The optional lets the guard begin inside on_start, partway through a registration, and end
    // at a chosen moment after it.
    std::optional<vestral::testing::NoNewThreads> no_threads;
    keyboard.on_start = [&] { no_threads.emplace(); };  // after the emit thread, before the watchdog
    // The registration still reports success without its watchdog.
    register_shortcut("Ctrl+A");
    no_threads.reset();
    keyboard.on_start = nullptr;
    // No watchdog is running at this point, so the second start can come only from the
    // registration below.
    keyboard.end();
    register_shortcut("Ctrl+A");
    ASSERT_EQ(keyboard.starts, 2);
    keyboard.end();
    // No registration stands behind the third start, so it shows that the second one brought a
    // watchdog along.
    EXPECT_TRUE(eventually([&] { return keyboard.starts >= 3; })) << "no watchdog started the ended listener again";
    EXPECT_EQ(keyboard.starts, 3);
}

TEST_F(DictationHookTest, ListenerEndingDuringAPressReleasesIt) {
    register_shortcut("LControl+LCommand");
    keyboard.down(vk::LControl);
    keyboard.down(vk::LWin);
    ASSERT_EQ(sink.wait_for(1), std::vector<bool>{true});
    // Both keys are still down and the ended listener will not report them coming up, so the
    // release has to come from the hook itself.
    keyboard.end();
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
}

TEST_F(DictationHookTest, EndedListenerIsRestartedByTheWatchdog) {
    register_shortcut("Ctrl+A");
    keyboard.end();
    ASSERT_TRUE(eventually([&] { return keyboard.starts >= 2; }));
    ASSERT_EQ(keyboard.starts, 2);
    // The watchdog logs the restart after it.
    EXPECT_TRUE(eventually([&] { return log_text().find("dictation: windows hook reinstall (thread down) ok=true") != std::string::npos; }));
    // Nothing registers again after the restart, so a press here shows that the shortcut outlives
    // the listener. The right Ctrl matches the plain Ctrl too.
    keyboard.down(vk::RControl);
    keyboard.down(0x41);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
}

TEST_F(DictationHookTest, ListenerEndingAsItStartsIsRestartedByTheWatchdog) {
    // The listener ends at once, yet the registration succeeds, and the shortcut works after the
    // second start.
    keyboard.end_on_start = true;
    register_shortcut("Ctrl+A");
    ASSERT_TRUE(eventually([&] { return keyboard.starts >= 2; }));
    ASSERT_EQ(keyboard.starts, 2);
    keyboard.down(vk::RControl);
    keyboard.down(0x41);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
}

// Adds the recorder to the fixture. Its events go to records while the hotkey's go to sink, so a
// test can tell which of the two received a key.
class ShortcutRecordingTest : public DictationHookTest {
protected:
    void start() {
        auto status = hook.record_start([this](const ShortcutRecordPayload& e) { records.push(e); });
        ASSERT_TRUE(status.active);
        ASSERT_EQ(status.message, "Recording dictation shortcut.");
    }
};

// The payload holds the modifiers, the key, done and cancelled, in that order. This builds one
// with no key that is not cancelled.
ShortcutRecordPayload mods(std::vector<std::string> names, bool done = false) { return {std::move(names), std::nullopt, done, false}; }

TEST_F(ShortcutRecordingTest, ModifierChordEndsWithTheLastHeldCombination) {
    start();
    keyboard.down(vk::LControl);
    keyboard.down(vk::LWin);
    keyboard.up(vk::LWin);
    keyboard.up(vk::LControl);
    // LControl down gives {LControl}; LWin adds LCommand, listed first although pressed second;
    // LWin up leaves {LControl} again. When the last key comes up, that same set is repeated with
    // done set, not the larger one held before.
    EXPECT_EQ(records.wait_for(4), (std::vector<ShortcutRecordPayload>{mods({"LControl"}), mods({"LCommand", "LControl"}),
                                                                        mods({"LControl"}), mods({"LControl"}, true)}));
    // Recording is over: the next keys are hotkey keys again.
    keyboard.tap(vk::LShift);
    EXPECT_EQ(records.settle().size(), 4u);
}

TEST_F(ShortcutRecordingTest, KeysWithAndWithoutModifiers) {
    start();
    keyboard.tap(0x41);    // A alone is no shortcut
    keyboard.tap(0xBA);    // a key without a name
    keyboard.tap(0x14);    // Caps Lock
    keyboard.down(vk::LShift);
    keyboard.down(0x41);
    // The three taps above sent nothing, so the first event is for Shift alone and the second ends
    // the recording with A.
    EXPECT_EQ(records.wait_for(2), (std::vector<ShortcutRecordPayload>{mods({"LShift"}), {{"LShift"}, "A", true, false}}));
    keyboard.up(0x41);
    keyboard.up(vk::LShift);
    // Cleared so that the next count covers just the second recording.
    records.clear();
    start();
    // 0x78 is F9, which is accepted without a modifier, unlike a plain letter.
    keyboard.tap(0x78);
    EXPECT_EQ(records.wait_for(1), (std::vector<ShortcutRecordPayload>{{{}, "F9", true, false}}));
}

TEST_F(ShortcutRecordingTest, EscapeCancelsWithOrWithoutModifiers) {
    start();
    keyboard.down(vk::RMenu);
    keyboard.tap(vk::Escape);
    // Escape ends the recording with cancelled set and done unset, and with an empty modifier list
    // although the right Alt is still held.
    EXPECT_EQ(records.wait_for(2), (std::vector<ShortcutRecordPayload>{mods({"RAlt"}), {{}, std::nullopt, false, true}}));
}

TEST_F(ShortcutRecordingTest, CancelEmitsNothingAndLogsTheCounters) {
    start();
    keyboard.tap(0x41);
    keyboard.tap(0x42);
    hook.record_cancel();
    keyboard.down(vk::LControl);
    keyboard.down(0x41);
    EXPECT_EQ(records.settle(), std::vector<ShortcutRecordPayload>{});
    // Two taps are two downs and two ups, hence 4. Letters without a modifier are counted even
    // though they send no event, and the keys after the cancel come too late for this line.
    EXPECT_NE(log_text().find("dictation: record_cancel (windows) key_events_seen=4 hook_keys_total=4"), std::string::npos);
}

TEST_F(ShortcutRecordingTest, ARecordingWhoseEmitterCannotStartIsRefusedAndLeavesThePressBe) {
    register_shortcut("Ctrl+A");
    keyboard.down(vk::LControl);
    keyboard.down(0x41);
    ASSERT_EQ(sink.wait_for(1), std::vector<bool>{true});
    {
        vestral::testing::NoNewThreads no_threads;
        auto status = hook.record_start([this](const ShortcutRecordPayload& e) { records.push(e); });
        EXPECT_FALSE(status.active);
    }
    keyboard.up(0x41);
    // The refused recording must not cost the hotkey its release: once A is up, the sink holds one
    // press and one release.
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    keyboard.up(vk::LControl);
    start();
    keyboard.tap(0x78);
    EXPECT_EQ(records.wait_for(1), (std::vector<ShortcutRecordPayload>{{{}, "F9", true, false}}));
}

TEST_F(ShortcutRecordingTest, StartingDuringAPressReleasesAndSilencesTheHotkey) {
    register_shortcut("Ctrl+A");
    keyboard.down(vk::LControl);
    keyboard.down(0x41);
    ASSERT_EQ(sink.wait_for(1), std::vector<bool>{true});
    start();
    // No key has come up yet; starting to record is what ends the press.
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    keyboard.up(0x41);
    // Ctrl is still held, so this would be Ctrl+A again, but while recording runs the hotkey stays
    // silent and the sink remains at two events.
    keyboard.down(0x41);
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vestral::dictation
