// The dictation hotkey and text insertion on a real X server: chords pressed with xdotool,
// text typed and pasted into a small X client, the clipboard read back with xclip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <future>
#include <thread>
#include <utility>

#include "common/utf8_encode.h"
#include "dictation/dictation_hook.h"
#include "dictation/text_insertion.h"
#include "event_sink.h"
#include "no_new_threads.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_focus_ping.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_key_injector.h"
#include "platform/linux/x11_keyboard_hook.h"
#include "test_support.h"
#include "x11_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vestral::dictation {
namespace {

using Clock = std::chrono::steady_clock;
using desktop::DictationAutoSendMode;
using desktop::DictationInsertStatus;
using desktop::DictationPasteMode;

class X11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_x_session(); }

    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
};

class X11HotkeyTest : public X11Test {
protected:
    void register_shortcut(const std::string& text) {
        auto status = hook.register_hotkey(text, [this](bool pressed) { sink.push(pressed); });
        ASSERT_TRUE(status.registered) << status.message;
    }
    platform::X11KeyboardHook keyboard;
    std::atomic<bool> ptt{true};
    // Before the hook: its threads deliver into them until it is destroyed.
    testing::EventSink<bool> sink;
    testing::EventSink<desktop::ShortcutRecordPayload> records;
    DictationHook hook{keyboard, ptt};
};

TEST_F(X11HotkeyTest, HoldChordPressesAfterTheDelayAndReleases) {
    register_shortcut("LControl+LCommand");
    const auto before = Clock::now();
    testing::xdotool("keydown Control_L keydown Super_L");
    ASSERT_EQ(sink.wait_for(1), std::vector<bool>{true});
    EXPECT_GE(sink.arrivals()[0] - before, std::chrono::milliseconds(220));
    testing::xdotool("keyup Super_L");
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    testing::xdotool("keyup Control_L");
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

TEST_F(X11HotkeyTest, AnotherKeyWithinTheDelayGivesNothing) {
    register_shortcut("LControl+LCommand");
    testing::xdotool("keydown Control_L keydown Super_L key b keyup Super_L keyup Control_L");
    EXPECT_EQ(sink.settle(std::chrono::milliseconds(500)), std::vector<bool>{});
}

TEST_F(X11HotkeyTest, TapChordGivesPressedThenReleased) {
    ptt.store(false);
    register_shortcut("LControl+LCommand");
    testing::xdotool("keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

TEST_F(X11HotkeyTest, HeldMainKeyPressesOnce) {
    register_shortcut("Ctrl+Shift+A");
    testing::xdotool("keydown Control_L keydown Shift_L keydown a keydown a keydown a");
    ASSERT_EQ(sink.wait_for(1), std::vector<bool>{true});
    testing::xdotool("keyup a keyup Shift_L keyup Control_L");
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    EXPECT_EQ(sink.settle(), (std::vector<bool>{true, false}));
}

TEST_F(X11HotkeyTest, OwnInjectedKeysNeverFireTheHotkey) {
    register_shortcut("Ctrl+V");
    testing::TextTarget target;
    auto clipboard = platform::X11Clipboard::open();
    ASSERT_TRUE(clipboard);
    platform::X11KeyInjector keys;
    std::atomic<bool> latch{false};
    TextInsertion insertion{keys, *clipboard, latch};
    auto r = insertion.insert_text("pasted", DictationPasteMode::Clipboard, desktop::DictationClipboardMode::Copy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
    EXPECT_EQ(target.wait_for("pasted"), "pasted");
    EXPECT_EQ(sink.settle(), std::vector<bool>{});
    // The user's own Ctrl+V still fires.
    testing::xdotool("keydown Control_L key v keyup Control_L");
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
}

TEST_F(X11HotkeyTest, RecordingReportsTheHeldModifiersButNotOwnKeys) {
    ASSERT_TRUE(hook.record_start([&](const desktop::ShortcutRecordPayload& e) { records.push(e); }).active);
    platform::X11KeyInjector keys;
    const platform::InjectedKey own[] = {{0x11, 0, true}, {0x41, 0, true}, {0x41, 0, false}, {0x11, 0, false}};
    ASSERT_EQ(keys.send(own), 4u);
    testing::xdotool("keydown Control_L keydown Super_L keyup Super_L keyup Control_L");
    using P = desktop::ShortcutRecordPayload;
    EXPECT_EQ(records.wait_for(4), (std::vector<P>{{{"LControl"}, std::nullopt, false, false},
                                                   {{"LCommand", "LControl"}, std::nullopt, false, false},
                                                   {{"LControl"}, std::nullopt, false, false},
                                                   {{"LControl"}, std::nullopt, true, false}}));
}

TEST_F(X11Test, ListenerOfADisplayThatGoesAwayEnds) {
    const std::string display = std::getenv("DISPLAY");
    auto doomed = std::make_unique<vestral::testing::DisplaySession>();
    platform::X11KeyboardHook keyboard;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(keyboard.start([](std::uint16_t, bool) {}, [&] { ended.store(true); }));
    ::setenv("DISPLAY", display.c_str(), 1);
    doomed.reset();
    for (int i = 0; i < 3000 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended.load());
    keyboard.stop();
}

TEST_F(X11Test, AListenerWhoseThreadCannotStartSaysSoAndStartsLater) {
    platform::X11KeyboardHook keyboard;
    {
        vestral::testing::NoNewThreads no_threads;
        EXPECT_FALSE(keyboard.start([](std::uint16_t, bool) {}, [] {}));
    }
    std::atomic<bool> ended{false};
    ASSERT_TRUE(keyboard.start([](std::uint16_t, bool) {}, [&] { ended.store(true); }));
    keyboard.stop();
    EXPECT_TRUE(ended.load());
}

TEST_F(X11Test, KeysSentToADisplayThatWentAwayAreNotDispatched) {
    const std::string display = std::getenv("DISPLAY");
    auto doomed = std::make_unique<vestral::testing::DisplaySession>();
    platform::X11KeyInjector keys, asked;
    const platform::InjectedKey a[] = {{0x41, 0, true}, {0x41, 0, false}};
    ASSERT_EQ(keys.send(a), 2u);
    ASSERT_FALSE(asked.key_down(0x11));
    ::setenv("DISPLAY", display.c_str(), 1);
    doomed.reset();
    EXPECT_EQ(keys.send(a), 0u);
    EXPECT_FALSE(asked.key_down(0x11));
    // The next batch goes to the display there is now.
    EXPECT_EQ(keys.send(a), 2u);
}

// What the injector knew of a lost display's windows goes with it: a new server gives its windows
// the ids the old one gave, and a hung window of the new one, its id that of one that did not
// answer before, must still be found out at the cost of the whole limit once, not taken as known.
TEST_F(X11Test, WhatWasKnownOfALostDisplaysWindowsGoesWithIt) {
    const std::string display = std::getenv("DISPLAY");
    platform::X11KeyInjector keys;
    std::vector<platform::InjectedKey> typing;
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + 50; ++c) {
        typing.push_back({0, c, true});
        typing.push_back({0, c, false});
    }
    Window deaf_windows[2] = {None, None};
    for (int server = 0; server < 2; ++server) {
        SCOPED_TRACE(server);
        auto doomed = std::make_unique<vestral::testing::DisplaySession>();
        {
            testing::TextTarget deaf({.deaf = true});  // takes the focus
            const std::unique_ptr<Display, int (*)(Display*)> user(XOpenDisplay(nullptr), &XCloseDisplay);
            ASSERT_NE(user, nullptr);
            int revert = 0;
            XGetInputFocus(user.get(), &deaf_windows[server], &revert);
            ASSERT_EQ(keys.send(typing), typing.size());
            EXPECT_EQ(keys.asks().ran_out, static_cast<std::size_t>(server) + 1);
        }
        ::setenv("DISPLAY", display.c_str(), 1);
        doomed.reset();
        const platform::InjectedKey a[] = {{0x41, 0, true}, {0x41, 0, false}};
        ASSERT_EQ(keys.send(a), 0u);
    }
    // Else the test shows nothing.
    EXPECT_EQ(deaf_windows[1], deaf_windows[0]);
}

// GTK puts its own handler for lost displays in place as it starts, one that ends the process: a
// display watched before (the clipboard's, in the application) leaves the later ones to GTK's.
TEST_F(X11Test, ADisplayOpenedAfterGtkStartedIsStillLostAlone) {
    const platform::InjectedKey a[] = {{0x41, 0, true}, {0x41, 0, false}};
    platform::X11KeyInjector before;
    ASSERT_EQ(before.send(a), 2u);
    vestral::testing::ensure_gtk_display();
    const std::string display = std::getenv("DISPLAY");
    auto doomed = std::make_unique<vestral::testing::DisplaySession>();
    platform::X11KeyInjector keys;
    ASSERT_EQ(keys.send(a), 2u);
    ::setenv("DISPLAY", display.c_str(), 1);
    doomed.reset();
    EXPECT_EQ(keys.send(a), 0u);
    EXPECT_EQ(before.send(a), 2u);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(X11Test, EachLostDisplayIsClosed) {
    const std::string display = std::getenv("DISPLAY");
    platform::X11KeyInjector keys;
    const platform::InjectedKey a[] = {{0x41, 0, true}, {0x41, 0, false}};
    std::size_t after_first = 0;
    for (int loss = 0; loss < 4; ++loss) {
        SCOPED_TRACE(loss);
        auto doomed = std::make_unique<vestral::testing::DisplaySession>();
        // A fresh connection to the display there is now, in place of the one that failed.
        ASSERT_EQ(keys.send(a), 2u);
        {
            platform::X11GlobalShortcuts shortcuts;
            ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+D", [](bool) {}));
            ::setenv("DISPLAY", display.c_str(), 1);
            doomed.reset();
            ASSERT_EQ(keys.send(a), 0u);
            // Its listener, not this thread, meets the failure.
            for (int i = 0; i < 3000 && shortcuts.is_registered("Ctrl+Shift+D"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (loss == 0) after_first = open_descriptors();
    }
    // The later losses hold no socket either.
    EXPECT_EQ(open_descriptors(), after_first);
}

TEST_F(X11Test, AShortcutOfADisplayThatWentAwayStillUnregisters) {
    const std::string display = std::getenv("DISPLAY");
    auto doomed = std::make_unique<vestral::testing::DisplaySession>();
    platform::X11GlobalShortcuts shortcuts;
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+D", [](bool) {}));
    ::setenv("DISPLAY", display.c_str(), 1);
    doomed.reset();
    // Once the listener has seen the display go, the shortcut is no longer held.
    for (int i = 0; i < 3000 && shortcuts.is_registered("Ctrl+Shift+D"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(shortcuts.is_registered("Ctrl+Shift+D"));
    auto unregistered = std::async(std::launch::async, [&] { return shortcuts.unregister("Ctrl+Shift+D"); });
    if (unregistered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "unregistering waits for ever on the lost display";
        // The waiting call holds the shortcuts' lock, so nothing else could end it; exit still
        // stops the test's X server.
        std::exit(1);
    }
    EXPECT_TRUE(unregistered.get());
}

class X11InsertionTest : public X11Test {
protected:
    void SetUp() override {
        clipboard = platform::X11Clipboard::open();
        ASSERT_TRUE(clipboard);
        insertion = std::make_unique<TextInsertion>(keys, *clipboard, latch);
    }
    testing::TextTarget target;
    platform::X11KeyInjector keys;
    std::unique_ptr<platform::X11Clipboard> clipboard;
    std::atomic<bool> latch{false};
    std::unique_ptr<TextInsertion> insertion;
};

TEST_F(X11InsertionTest, DirectModeTypesExactlyTheText) {
    const std::string text = "h\u00e9llo \U0001F600\nx";
    auto r = insertion->insert_text(text, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
    EXPECT_EQ(target.wait_for(text), text);
    EXPECT_EQ(target.settle(), text);
}

TEST_F(X11InsertionTest, LineBreaksAndTabsAreTypedAsCharactersNotKeys) {
    // Return would send a chat message half dictated, Tab would move the focus away.
    const std::string text = "one\ntwo\tthree\r\nfour";
    ASSERT_TRUE(insertion->live_insert(0, text));
    EXPECT_EQ(target.wait_for("four"), text);
    EXPECT_EQ(target.settle(), text);
}

// More characters than the keyboard has spare keys (Chinese, say): a key typing one takes
// another over, and an application still reading the keys sent before must not find them
// retyped as the new character.
TEST_F(X11InsertionTest, MoreCharactersThanSpareKeysTypeAsThemselves) {
    testing::TextTarget slow_target({.slow = true});  // takes the focus
    std::string text;
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + 100; ++c) append_utf8(text, c);
    text += " end";
    auto r = insertion->insert_text(text, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
    EXPECT_EQ(slow_target.wait_for(" end", std::chrono::seconds(30)), text);
}

// Keys typed just before the program ends (or drops its injector) are read after it: the keys
// typing their characters keep them until then.
TEST_F(X11InsertionTest, CharactersTypedAsTheInjectorGoesStillArrive) {
    testing::TextTarget slow_target({.slow = true});  // takes the focus
    const std::string text = "\u00e0 \u00e9t\u00e9, \u0153uvre \u00e7a \u00fc\u00f1\u00ee\u00e7\u00f8d\u00eb";
    {
        platform::X11KeyInjector own_keys;
        TextInsertion typing{own_keys, *clipboard, latch};
        auto r = typing.insert_text(text, std::nullopt, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
    }
    EXPECT_EQ(slow_target.wait_for(text), text);
}

// An application that takes pings and never answers them (a hung toolkit): asked with the whole
// limit at each key retaken, typing would wait it out each time, and each ping would queue up in
// it. It waits out the whole limit once while it keeps the keys, once more when they come back to
// it from another window; it is sent one ping a batch, not one a key; and what it is sent still
// arrives whole and in order.
TEST_F(X11InsertionTest, AnApplicationThatNeverAnswersIsNotAskedAtEveryKey) {
    struct Step {
        bool deaf;
        char32_t first;  // of more characters than there are spare keys
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t limits_run_out;
        std::size_t pings;  // the deaf one takes: one a batch that retakes its keys
    };
    const Case cases[] = {
        {"focused throughout", {{true, U'\u4E00'}}, 1, 1},
        {"focused after one that answers", {{false, U'\u4E00'}, {true, U'\u5000'}}, 1, 1},
        {"come back to from another", {{true, U'\u4E00'}, {false, U'\u5000'}, {true, U'\u5100'}}, 2, 3},
        {"typed into twice", {{true, U'\u4E00'}, {true, U'\u5000'}}, 1, 2},
    };
    const std::unique_ptr<Display, int (*)(Display*)> user(XOpenDisplay(nullptr), &XCloseDisplay);
    Display* x = user.get();
    ASSERT_NE(x, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each its own injector: a window closed may give its id to a later one.
        platform::X11KeyInjector own_keys;
        TextInsertion typing{own_keys, *clipboard, latch};
        testing::TextTarget answering;
        Window answering_window = None, deaf_window = None;
        int revert = 0;
        XGetInputFocus(x, &answering_window, &revert);
        testing::TextTarget deaf({.deaf = true});
        XGetInputFocus(x, &deaf_window, &revert);
        std::string sent[2];  // to the answering and the deaf one
        for (const Step& step : c.steps) {
            XSetInputFocus(x, step.deaf ? deaf_window : answering_window, RevertToParent, CurrentTime);
            XSync(x, False);
            std::string text;
            for (char32_t ch = step.first; ch < step.first + 50; ++ch) append_utf8(text, ch);
            auto r = typing.insert_text(text, std::nullopt, std::nullopt);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
            sent[step.deaf ? 1 : 0] += text;
        }
        EXPECT_EQ(answering.wait_for(sent[0]), sent[0]);
        // Up to its last character: the pings come between the others.
        std::string received = deaf.wait_for(sent[1].substr(sent[1].size() - 3));
        std::size_t pings = 0;
        for (std::size_t at; (at = received.find("<ping>")) != std::string::npos; ++pings) received.erase(at, 6);
        EXPECT_EQ(received, sent[1]);
        EXPECT_EQ(pings, c.pings);
        EXPECT_EQ(own_keys.asks().ran_out, c.limits_run_out);
    }
}

// An application busy once past the limit, that answers again later: it is given the whole limit
// again, so that if it is slow again its keys are not retaken before it read them.
TEST_F(X11InsertionTest, AnApplicationThatAnswersAgainHasTheWholeLimitAgain) {
    testing::TextTarget busy_once({.late_once = true});  // takes the focus
    std::string text;
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + 100; ++c) append_utf8(text, c);
    auto r = insertion->insert_text(text, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
    std::string received = busy_once.wait_for(text.substr(text.size() - 3));
    const std::size_t ping = received.find("<ping>");
    ASSERT_NE(ping, std::string::npos);
    EXPECT_EQ(received.erase(ping, 6), text);
    const platform::X11KeyInjector::Asks asks = keys.asks();
    EXPECT_EQ(asks.ran_out, 1u);
    // The first ask, and one at least after it answered.
    EXPECT_GE(asks.full_limit, 2u);
}

// The key codes the keyboard gives no symbol: the spare keys characters are typed through.
char32_t spare_keys(Display* d) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    char32_t n = 0;
    for (int c = 0; c <= max - min; ++c) n += std::all_of(map + c * per, map + (c + 1) * per, [](KeySym s) { return s == NoSymbol; });
    XFree(map);
    return n;
}

// An application that hung for a while and answers again: its first answer counts, even to a ping
// asked when its keys had long had their time, so typing into it again asks it with the whole
// limit, and finds out that it hangs again.
TEST_F(X11InsertionTest, AnApplicationThatAnswersAgainIsHeardAtItsFirstAnswer) {
    const std::unique_ptr<Display, int (*)(Display*)> user(XOpenDisplay(nullptr), &XCloseDisplay);
    ASSERT_NE(user, nullptr);
    Window app = None;
    int revert = 0;
    XGetInputFocus(user.get(), &app, &revert);
    auto typed = [&](char32_t first, char32_t count) {
        std::string text;
        for (char32_t c = first; c < first + count; ++c) append_utf8(text, c);
        auto r = insertion->insert_text(text, std::nullopt, std::nullopt);
        EXPECT_TRUE(r && r->status == DictationInsertStatus::Inserted);
        return text;
    };
    // What it reads once it goes on may have been retyped meanwhile: its answer to a ping says it
    // has read it all.
    auto resumed = [&] {
        target.hang(false);
        const long before = platform::watch_answers(user.get());
        const std::optional<platform::Ping> ping = platform::ask_ping(user.get(), app);
        ASSERT_TRUE(ping);
        EXPECT_EQ(platform::await_answer(user.get(), *ping, Clock::now() + std::chrono::seconds(10)), platform::PingAnswer::Answered);
        platform::unwatch_answers(user.get(), before);
    };
    // One character more than spare keys: one key retaken, the whole limit run out on it, and the
    // other keys sent before that.
    const char32_t spare = spare_keys(user.get());
    target.hang(true);
    typed(U'\u4E00', spare + 1);
    resumed();
    ASSERT_EQ(keys.asks().ran_out, 1u);
    // Only keys sent before the limit ran out are retaken: they have long had their settle time.
    const std::string again = typed(U'\u5000', 3);
    EXPECT_TRUE(target.wait_for(again).ends_with(again));
    target.hang(true);
    typed(U'\u5100', spare + 1);
    resumed();
    EXPECT_EQ(keys.asks().ran_out, 2u);
}

TEST_F(X11InsertionTest, PasteRestoresTheUsersClipboardUnlessTheyCopiedMeanwhile) {
    // The target reads the clipboard when it gets to the paste keys: a restore delay longer than
    // a busy machine takes for that keeps what it pastes the dictated text.
    constexpr auto kRestore = std::chrono::seconds(2);
    TextInsertion paste{keys, *clipboard, latch, kRestore};
    testing::user_copies("earlier");
    auto r = paste.insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
    EXPECT_EQ(target.wait_for("dictated"), "dictated");
    EXPECT_TRUE(testing::clipboard_becomes("earlier", kRestore + std::chrono::seconds(3)));

    ASSERT_TRUE(paste.insert_text("second", DictationPasteMode::Clipboard, std::nullopt));
    EXPECT_EQ(target.wait_for("second"), "dictatedsecond");
    ASSERT_EQ(testing::clipboard_now(), "second");  // the restore still waits
    testing::user_copies("copied meanwhile");
    std::this_thread::sleep_for(kRestore + std::chrono::milliseconds(500));
    EXPECT_EQ(testing::clipboard_now(), "copied meanwhile");
}

// A copied screenshot is larger than one X request: it comes and goes back in parts.
TEST_F(X11InsertionTest, PasteGivesBackALargeImageTheUserCopied) {
    vestral::testing::TempDir dir;
    const auto file = dir.path() / "shot.png";
    std::string image(3u << 20, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
    const std::string read_image = "xclip -selection clipboard -t image/png -o 2>/dev/null";
    (void)!std::system(("xclip -selection clipboard -t image/png -i " + file.string()).c_str());
    for (int i = 0; i < 100 && testing::shell_output(read_image).size() != image.size(); ++i) ::usleep(20000);
    ASSERT_EQ(testing::shell_output(read_image).size(), image.size());

    auto r = insertion->insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
    EXPECT_EQ(target.wait_for("dictated"), "dictated");
    std::string back;
    for (int i = 0; i < 250 && back != image; ++i) {
        ::usleep(20000);
        back = testing::shell_output(read_image);
    }
    EXPECT_EQ(back.size(), image.size());
    EXPECT_TRUE(back == image);
}

// An application reading a clipboard form as toolkits do, through one property of its window,
// in parts when the owner sends it so; it may give up after some parts.
class PartsReader {
public:
    PartsReader() : d_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d_, window_, PropertyChangeMask);
    }
    ~PartsReader() { XCloseDisplay(d_); }

    // What it read of the form `target`, `max_parts` parts at most, through `property`.
    std::string read(const std::string& target, std::size_t max_parts = SIZE_MAX, const std::string& property = "READER") {
        property_ = XInternAtom(d_, property.c_str(), False);
        XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, target.c_str(), False), property_, window_, CurrentTime);
        XEvent ev;
        if (!next(SelectionNotify, ev) || ev.xselection.property == None) return "";
        auto [type, bytes] = take();
        if (type != XInternAtom(d_, "INCR", False)) return bytes;
        std::string out;
        for (std::size_t parts = 0; parts < max_parts;) {
            if (!next(PropertyNotify, ev)) return out;
            if (ev.xproperty.state != PropertyNewValue) continue;
            auto [part_type, part] = take();
            if (part_type == None) continue;  // a notice of a part already taken
            if (part.empty()) break;
            out += part;
            ++parts;
        }
        return out;
    }

private:
    bool next(int type, XEvent& ev) {
        for (int i = 0; i < 2500; ++i) {
            if (XCheckTypedWindowEvent(d_, window_, type, &ev)) return true;
            ::usleep(2000);
        }
        return false;
    }
    // The property's value, deleted: taking it asks for the next part.
    std::pair<Atom, std::string> take() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, window_, property_, 0, 1 << 22, True, AnyPropertyType, &type, &format, &count, &after, &data);
        std::string out;
        if (data != nullptr) out.assign(reinterpret_cast<char*>(data), format == 8 ? count : 0);
        if (data != nullptr) XFree(data);
        return {type, out};
    }

    Display* d_;
    Window window_ = 0;
    Atom property_ = None;
};

// An application asks again, into the same property, for a form it stopped taking in parts: it
// gets the whole form, not the rest of the transfer it gave up on.
TEST_F(X11InsertionTest, AFormAskedForAgainAfterGivingUpComesWhole) {
    std::string text(1u << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(clipboard->set_text(text));
    PartsReader reader;
    const std::string first = reader.read("UTF8_STRING", 2);
    ASSERT_FALSE(first.empty());
    ASSERT_LT(first.size(), text.size());  // it came in parts
    ASSERT_EQ(first, text.substr(0, first.size()));
    const std::string again = reader.read("UTF8_STRING");
    EXPECT_EQ(again.size(), text.size());
    EXPECT_TRUE(again == text);
}

// Applications that ask for a large form and stop taking its parts cost no copy of it each.
TEST_F(X11InsertionTest, TransfersInPartsGivenUpOnCostNoCopyEach) {
    ASSERT_TRUE(clipboard->set_text(std::string(4u << 20, 'q')));
    PartsReader reader;
    const std::size_t before = testing::resident_bytes();
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(reader.read("UTF8_STRING", 1, "READER_" + std::to_string(i)).empty());
    EXPECT_LT(static_cast<long long>(testing::resident_bytes()) - static_cast<long long>(before), 40ll << 20);
}

// Another application owning the clipboard that answers some forms only after a while, one
// request at a time, as a busy one does. It may also send more forms in parts, each `gap` after
// the last was taken; as toolkits do, a deleted property gets the next part of the earliest
// transfer into it. `meanwhile` runs while the server listens to this owner alone, just before
// it takes the clipboard: what others asked the server meanwhile is answered after that. Each
// request for a form with delays waits the next of them, the last one again once they are used.
class SlowOwner {
public:
    struct Trickle {
        std::string target;
        std::size_t parts = 0;
        std::chrono::milliseconds gap{0};
        std::string part = "x";
    };

    using Delays = std::map<std::string, std::vector<std::chrono::milliseconds>>;

    SlowOwner(std::vector<std::pair<std::string, std::string>> forms, Delays delays,
              std::vector<Trickle> trickles = {}, const std::function<void()>& meanwhile = {})
        : forms_(std::move(forms)), delays_(std::move(delays)), trickles_(std::move(trickles)), d_(XOpenDisplay(nullptr)) {
        // As toolkits do, it outlives a requestor that closed its window before being answered.
        platform::keep_errors(d_);
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        if (meanwhile) {
            XGrabServer(d_);
            XSync(d_, False);
            meanwhile();
        }
        XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), window_, CurrentTime);
        if (meanwhile) XUngrabServer(d_);
        XSync(d_, False);
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowOwner() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(d_);
        platform::forget_errors(d_);
    }

    // The parts of the forms in parts written so far, their ending empty parts not counted.
    std::size_t parts_sent() const { return parts_sent_.load(); }

private:
    // The requestor took the last part (it deleted the property): the next one, or the end.
    void send_part(const XPropertyEvent& e) {
        auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.requestor == e.window && s.property == e.atom; });
        if (it == streams_.end() || e.state != PropertyDelete) return;
        std::this_thread::sleep_for(it->trickle->gap);
        const bool more = it->sent < it->trickle->parts;
        const std::string& part = it->trickle->part;
        XChangeProperty(d_, e.window, e.atom, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(part.data()),
                        more ? static_cast<int>(part.size()) : 0);
        XFlush(d_);
        if (more) {
            ++it->sent;
            ++parts_sent_;
        } else {
            streams_.erase(it);
        }
    }

    void serve() {
        const Atom targets = XInternAtom(d_, "TARGETS", False);
        while (!stop_) {
            if (XPending(d_) == 0) {
                ::usleep(5000);
                continue;
            }
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type == SelectionClear) return;
            if (ev.type == PropertyNotify) send_part(ev.xproperty);
            if (ev.type != SelectionRequest) continue;
            const XSelectionRequestEvent& r = ev.xselectionrequest;
            XSelectionEvent answer{SelectionNotify, 0, True, r.display, r.requestor, r.selection, r.target, r.property, r.time};
            char* name = XGetAtomName(d_, r.target);
            const std::string wanted = name;
            XFree(name);
            if (auto delay = delays_.find(wanted); delay != delays_.end() && !delay->second.empty()) {
                std::this_thread::sleep_for(delay->second.front());
                if (delay->second.size() > 1) delay->second.erase(delay->second.begin());
            }
            if (r.target == targets) {
                std::vector<Atom> offered{targets};
                for (const auto& f : forms_) offered.push_back(XInternAtom(d_, f.first.c_str(), False));
                for (const auto& t : trickles_) offered.push_back(XInternAtom(d_, t.target.c_str(), False));
                XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(offered.data()),
                                static_cast<int>(offered.size()));
            } else if (auto t = std::find_if(trickles_.begin(), trickles_.end(), [&](const Trickle& x) { return x.target == wanted; });
                       t != trickles_.end()) {
                // The size announced starts the transfer in parts; each deletion asks for the next.
                XSelectInput(d_, r.requestor, PropertyChangeMask);
                const long size = static_cast<long>(t->parts * t->part.size());
                XChangeProperty(d_, r.requestor, r.property, XInternAtom(d_, "INCR", False), 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                streams_.push_back({r.requestor, r.property, &*t});
            } else {
                for (const auto& f : forms_) {
                    if (f.first != wanted) continue;
                    XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(f.second.data()), static_cast<int>(f.second.size()));
                }
            }
            XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
            XFlush(d_);
        }
    }

    std::vector<std::pair<std::string, std::string>> forms_;
    Delays delays_;
    std::vector<Trickle> trickles_;
    struct Stream {
        Window requestor = 0;
        Atom property = 0;
        const Trickle* trickle = nullptr;
        std::size_t sent = 0;
    };
    std::vector<Stream> streams_;
    std::atomic<std::size_t> parts_sent_{0};
    Display* d_;
    Window window_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The answer for a form given up on arrives while the next form is asked for: it is not taken
// for that form, so no form is given back under another's name.
TEST_F(X11InsertionTest, ALateAnswerOfASlowOwnerIsNotTakenForTheNextForm) {
    {
        using std::chrono::milliseconds;
        SlowOwner owner({{"image/png", "PNG-BYTES"}, {"text/html", "<b>earlier</b>"}},
                        {{"image/png", {milliseconds(1500)}}, {"text/html", {milliseconds(300)}}});
        auto r = insertion->insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
        EXPECT_EQ(target.wait_for("dictated"), "dictated");
    }
    EXPECT_TRUE(testing::clipboard_becomes("<b>earlier</b>", std::chrono::seconds(5), "text/html"));
}

// The form list given up on comes while the next reading asks for it again: that answer goes where
// the reading given up on asked, so the next one waits for its own rather than find nothing.
TEST_F(X11InsertionTest, ALateAnswerIsNotTakenForTheSameFormAskedAgain) {
    using std::chrono::milliseconds;
    SlowOwner owner({{"text/html", "<b>earlier</b>"}}, {{"TARGETS", {milliseconds(1400), milliseconds(100)}}});
    EXPECT_FALSE(clipboard->read()) << "the list came after the wait for it";
    const auto again = clipboard->read();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->forms.size(), 1u);
    EXPECT_EQ(again->forms[0].target, "text/html");
    EXPECT_EQ(again->forms[0].bytes, "<b>earlier</b>");
}

// Each part of this form comes well within the wait for one part, but all of them would hold
// the paste up for long: the form is given up while parts are still to come, the others are kept.
TEST_F(X11InsertionTest, AnOwnerTricklingAFormInPartsDoesNotHoldThePasteUp) {
    constexpr std::size_t kParts = 20;
    {
        SlowOwner owner({{"text/html", "<b>earlier</b>"}}, {}, {{"image/png", kParts, std::chrono::milliseconds(300)}});
        auto r = insertion->insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
        EXPECT_GT(owner.parts_sent(), 0u);
        EXPECT_LT(owner.parts_sent(), kParts);
        EXPECT_EQ(target.wait_for("dictated"), "dictated");
    }
    ASSERT_TRUE(testing::clipboard_becomes("<b>earlier</b>", std::chrono::seconds(5), "text/html"));
    EXPECT_EQ(testing::clipboard_now("image/png"), "");
}

// A form in parts given up on (too large, or answered only after) is sent on where it was asked
// for: the next form sent in parts is not made of its parts.
TEST_F(X11InsertionTest, AFormInPartsGivenUpOnDoesNotMixIntoTheNext) {
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        SlowOwner::Trickle given_up;
        SlowOwner::Delays delays;
    } cases[] = {
        {"too large", {"image/bmp", 20, milliseconds(0), std::string(1u << 20, 'a')}, {}},
        {"answered late", {"image/bmp", 3, milliseconds(0), "a"}, {{"image/bmp", {milliseconds(1500)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SlowOwner owner({}, c.delays, {c.given_up, {"image/png", 2}});
            auto r = insertion->insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
        }
        EXPECT_TRUE(testing::clipboard_becomes("xx", std::chrono::seconds(5), "image/png"));
        EXPECT_EQ(testing::clipboard_now("image/bmp"), "");
    }
    EXPECT_EQ(target.wait_for("dictateddictated"), "dictateddictated");
}

// An owner answering a form in parts only after the read gave up on it goes on with that
// transfer whenever the property it writes to is deleted: however many reads gave up so, none
// takes those parts for its own.
TEST_F(X11InsertionTest, FormsInPartsGivenUpOnManyTimesStayOutOfLaterReads) {
    using std::chrono::milliseconds;
    SlowOwner owner({}, {{"image/bmp", {milliseconds(1100)}}}, {{"image/bmp", 3, milliseconds(0), "a"}, {"image/png", 2}});
    // A late answer may still come within a read on a busy machine: then that form is whole.
    const std::map<std::string, std::string> sent{{"image/bmp", "aaa"}, {"image/png", "xx"}};
    for (int read = 0; read < 18; ++read) {
        SCOPED_TRACE(read);
        const auto content = clipboard->read();
        ASSERT_TRUE(content);
        ASSERT_FALSE(content->forms.empty());
        for (const auto& form : content->forms) {
            ASSERT_TRUE(sent.contains(form.target)) << form.target;
            ASSERT_EQ(form.bytes, sent.at(form.target)) << form.target;
        }
    }
}

// The user copies while the clipboard is being read for the paste: what they copied is what
// comes back, not the forms of the owner before them.
TEST_F(X11InsertionTest, ACopyMadeWhileTheClipboardIsReadIsWhatComesBack) {
    {
        SlowOwner owner({{"UTF8_STRING", "earlier"}, {"text/html", "<b>earlier</b>"}}, {{"text/html", {std::chrono::milliseconds(800)}}});
        auto paste = std::async(std::launch::async, [&] { return insertion->insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        testing::user_copies("fresh");
        auto r = paste.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
        EXPECT_EQ(target.wait_for("dictated"), "dictated");
    }
    EXPECT_TRUE(testing::clipboard_becomes("fresh", std::chrono::seconds(5)));
}

// Another application takes the clipboard while a paste asks whether the earlier paste's text is
// still there, before our clipboard has read that it lost it: what it copied comes back, not the
// earlier dictation.
TEST_F(X11InsertionTest, ACopyJustBeforeAPasteComesBackNotTheEarlierDictation) {
    constexpr auto kRestore = std::chrono::seconds(2);
    TextInsertion paste{keys, *clipboard, latch, kRestore};
    testing::user_copies("earlier");
    ASSERT_TRUE(paste.insert_text("first", DictationPasteMode::Clipboard, std::nullopt));
    ASSERT_EQ(target.wait_for("first"), "first");
    std::future<std::expected<desktop::DictationInsertResult, std::string>> second;
    {
        SlowOwner owner({{"UTF8_STRING", "mine"}}, {}, {}, [&] {
            second = std::async(std::launch::async, [&] { return paste.insert_text("second", DictationPasteMode::Clipboard, std::nullopt); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it waits on the server
        });
        auto r = second.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
        EXPECT_EQ(target.wait_for("firstsecond"), "firstsecond");
    }
    EXPECT_TRUE(testing::clipboard_becomes("mine", kRestore + std::chrono::seconds(3)));
}

// Another application takes the clipboard from us while a paste that leaves its text there takes
// it back: the notice of that taking, read only after ours, does not empty the clipboard.
TEST_F(X11InsertionTest, ACopyJustBeforeACopyingPasteLeavesThePastedText) {
    ASSERT_TRUE(clipboard->set_text("earlier"));
    std::future<std::expected<desktop::DictationInsertResult, std::string>> pasted;
    {
        SlowOwner owner({{"UTF8_STRING", "mine"}}, {}, {}, [&] {
            pasted = std::async(std::launch::async, [&] {
                return insertion->insert_text("dictated", DictationPasteMode::Clipboard, desktop::DictationClipboardMode::Copy);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it waits on the server
        });
        auto r = pasted.get();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
        EXPECT_EQ(target.wait_for("dictated"), "dictated");
    }
    EXPECT_EQ(testing::clipboard_now(), "dictated");
}

// A clipboard manager as desktops run one: asked to save the clipboard, it takes every form its
// owner offers at once (MULTIPLE), owns the clipboard itself and serves them from then on.
class ClipboardManager {
public:
    ClipboardManager() : d_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, atom("CLIPBOARD_MANAGER"), window_, CurrentTime);
        XSync(d_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~ClipboardManager() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(d_);
    }

private:
    Atom atom(const char* name) { return XInternAtom(d_, name, False); }
    std::string property_bytes(Atom property, Atom* type = nullptr) {
        Atom t = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d_, window_, property, 0, 1 << 20, True, AnyPropertyType, &t, &format, &count, &after, &data);
        std::string out;
        if (data != nullptr) out.assign(reinterpret_cast<char*>(data), count * (format == 32 ? sizeof(long) : format / 8));
        if (data != nullptr) XFree(data);
        if (type != nullptr) *type = t;
        return out;
    }
    void answer(const XSelectionRequestEvent& r, Atom property) {
        XSelectionEvent a{SelectionNotify, 0, True, r.display, r.requestor, r.selection, r.target, property, r.time};
        XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&a));
        XFlush(d_);
    }
    void run() {
        const Atom clipboard = atom("CLIPBOARD"), targets = atom("TARGETS"), multiple = atom("MULTIPLE");
        std::optional<XSelectionRequestEvent> save;
        std::vector<Atom> wanted;
        while (!stop_) {
            if (XPending(d_) == 0) {
                ::usleep(5000);
                continue;
            }
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type == SelectionRequest && ev.xselectionrequest.selection == clipboard) {
                const XSelectionRequestEvent& r = ev.xselectionrequest;
                auto form = forms_.find(r.target);
                if (form != forms_.end()) {
                    XChangeProperty(d_, r.requestor, r.property, form->second.first, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(form->second.second.data()),
                                    static_cast<int>(form->second.second.size()));
                }
                answer(r, form != forms_.end() ? r.property : None);
            } else if (ev.type == SelectionRequest && ev.xselectionrequest.target == atom("SAVE_TARGETS")) {
                save = ev.xselectionrequest;
                XConvertSelection(d_, clipboard, targets, targets, window_, CurrentTime);
            } else if (ev.type == SelectionNotify && ev.xselection.target == targets && ev.xselection.property != None) {
                const std::string list = property_bytes(targets);
                std::vector<long> pairs;
                for (std::size_t i = 0; i + sizeof(long) <= list.size(); i += sizeof(long)) {
                    long a = 0;
                    std::memcpy(&a, list.data() + i, sizeof a);
                    if (static_cast<Atom>(a) == targets) continue;
                    wanted.push_back(static_cast<Atom>(a));
                    pairs.push_back(a);
                    pairs.push_back(static_cast<long>(atom(("SAVED_" + std::to_string(wanted.size())).c_str())));
                }
                XChangeProperty(d_, window_, multiple, XA_ATOM_PAIR(), 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                                static_cast<int>(pairs.size()));
                XConvertSelection(d_, clipboard, multiple, multiple, window_, CurrentTime);
            } else if (ev.type == SelectionNotify && ev.xselection.target == multiple && ev.xselection.property != None) {
                (void)property_bytes(multiple);
                for (std::size_t i = 0; i < wanted.size(); ++i) {
                    Atom type = None;
                    std::string bytes = property_bytes(atom(("SAVED_" + std::to_string(i + 1)).c_str()), &type);
                    if (type != None) forms_[wanted[i]] = {type, std::move(bytes)};
                }
                XSetSelectionOwner(d_, clipboard, window_, CurrentTime);
                if (save) answer(*save, save->property);
                save.reset();
            }
        }
    }
    Atom XA_ATOM_PAIR() { return atom("ATOM_PAIR"); }

    Display* d_;
    Window window_ = 0;
    std::map<Atom, std::pair<Atom, std::string>> forms_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The restored clipboard lives in our connection: at exit a clipboard manager takes it over.
TEST_F(X11InsertionTest, TheRestoredClipboardOutlivesTheApplication) {
    ClipboardManager manager;
    testing::user_copies("earlier");
    auto r = insertion->insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(target.wait_for("dictated"), "dictated");
    ASSERT_TRUE(testing::clipboard_becomes("earlier", std::chrono::seconds(5)));
    insertion.reset();
    clipboard.reset();
    EXPECT_TRUE(testing::clipboard_becomes("earlier", std::chrono::seconds(5)));
}

TEST_F(X11InsertionTest, AutoSendAndLiveDeletes) {
    auto sent = insertion->auto_send(DictationAutoSendMode::CtrlEnter);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->applied);
    EXPECT_EQ(target.wait_for("<ctrl-enter>"), "<ctrl-enter>");
    auto live = insertion->live_insert(3, "");
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->applied);
    EXPECT_EQ(target.wait_for("<bs></bs><bs></bs><bs></bs>"), "<ctrl-enter><bs></bs><bs></bs><bs></bs>");
    ASSERT_TRUE(insertion->live_insert(1, "ab"));
    EXPECT_EQ(target.wait_for("ab"), "<ctrl-enter><bs></bs><bs></bs><bs></bs><bs></bs>ab");
}

TEST_F(X11InsertionTest, AutoSendAfterAPasteComesAfterItsText) {
    ASSERT_TRUE(insertion->insert_text("pasted", DictationPasteMode::Clipboard, desktop::DictationClipboardMode::Copy));
    auto sent = insertion->auto_send(DictationAutoSendMode::CtrlEnter);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->applied);
    EXPECT_EQ(target.wait_for("<ctrl-enter>"), "pasted<ctrl-enter>");
}

// The dictation shortcut may still hold Alt as the auto-send goes: the Return comes with Control
// alone in Ctrl+Enter mode (a plain Enter makes a new line in a chat, not a send), with none in
// Enter mode, and none comes in Enter mode while Alt is held. The user's keys stay as they hold them.
TEST_F(X11InsertionTest, AutoSendGivesTheReturnItsModifiersWhileAltIsHeld) {
    struct Held {
        std::string key;
        std::uint16_t vk;
    };
    const Held alt{"Alt_L", 0x12}, control{"Control_L", 0x11}, shift{"Shift_L", 0x10};
    struct Case {
        std::vector<Held> held;
        DictationAutoSendMode mode;
        std::string received;
        bool applied;
    };
    const Case cases[] = {
        {{alt}, DictationAutoSendMode::CtrlEnter, "<ctrl-enter>", true},
        {{control, alt}, DictationAutoSendMode::CtrlEnter, "<ctrl-enter>", true},
        {{alt, shift}, DictationAutoSendMode::CtrlEnter, "<ctrl-enter>", true},
        {{}, DictationAutoSendMode::CtrlEnter, "<ctrl-enter>", true},
        {{}, DictationAutoSendMode::Enter, "<enter>", true},
        {{alt}, DictationAutoSendMode::Enter, "", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string down, up;
        for (const Held& h : c.held) {
            down += " keydown " + h.key;
            up += " keyup " + h.key;
        }
        SCOPED_TRACE("case " + std::to_string(i) + ":" + down);
        testing::TextTarget focused;
        if (!down.empty()) testing::xdotool(down);
        auto sent = insertion->auto_send(c.mode);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->applied, c.applied) << sent->message;
        EXPECT_EQ(focused.wait_for(c.received), c.received);
        EXPECT_EQ(focused.settle(), c.received);
        for (const Held& h : c.held) EXPECT_TRUE(keys.key_down(h.vk)) << h.key;
        if (!up.empty()) testing::xdotool(up);
        // Nothing of ours is left down.
        for (std::uint16_t vk : {0x10, 0x11, 0x12, 0x5B}) EXPECT_FALSE(keys.key_down(vk)) << vk;
    }
}

TEST_F(X11InsertionTest, LiveTypingWhileTheChordIsHeldGivesPlainKeys) {
    // Push-to-talk holds the chord while words are typed: Control held would make "v" a paste
    // and BackSpace a word deletion in the focused application.
    testing::xdotool("keydown Control_L keydown Super_L");
    ASSERT_TRUE(insertion->live_insert(0, "vo"));
    ASSERT_TRUE(insertion->live_insert(1, "v"));
    EXPECT_EQ(target.wait_for("<bs></bs>v"), "vo<bs></bs>v");
    // The chord is still down for the hook when the keys are in.
    EXPECT_TRUE(keys.key_down(0x11));
    EXPECT_TRUE(keys.key_down(0x5B));
    testing::xdotool("keyup Super_L keyup Control_L");
    EXPECT_EQ(target.settle(), "vo<bs></bs>v");
}

// Modifiers the user holds (a chord, Shift for a capital) stay held and reach neither the paste
// nor the keys: Super+Ctrl+V is no paste, Shift+Return a new line in place of a send.
TEST_F(X11InsertionTest, TheUsersHeldModifiersStayAsTheyAre) {
    using Action = std::function<void(TextInsertion&)>;
    const Action paste = [](TextInsertion& t) {
        ASSERT_TRUE(t.insert_text("pasted", DictationPasteMode::Clipboard, desktop::DictationClipboardMode::Copy));
    };
    struct Case {
        std::vector<std::string> held;
        Action action;
        std::string received;
        std::vector<std::uint16_t> still_down;
    };
    const Case cases[] = {
        {{"Control_L"}, paste, "pasted", {0x11}},
        {{"Super_L"}, paste, "pasted", {0x5B}},
        {{"Shift_L"}, paste, "pasted", {0x10}},
        {{"Control_L", "Super_L"}, paste, "pasted", {0x11, 0x5B}},
        {{"Control_L", "Alt_L"}, [](TextInsertion& t) { ASSERT_TRUE(t.live_insert(0, "x")); }, "x", {0x11, 0x12}},
        {{"Control_L"}, [](TextInsertion& t) { ASSERT_TRUE(t.auto_send(DictationAutoSendMode::CtrlEnter)); }, "<ctrl-enter>", {0x11}},
        {{"Shift_L"}, [](TextInsertion& t) { ASSERT_TRUE(t.auto_send(DictationAutoSendMode::Enter)); }, "<enter>", {0x10}},
    };
    for (const Case& c : cases) {
        std::string down, up;
        for (const std::string& key : c.held) {
            down += " keydown " + key;
            up += " keyup " + key;
        }
        SCOPED_TRACE(down + " / " + c.received);
        testing::TextTarget focused;
        testing::xdotool(down);
        c.action(*insertion);
        EXPECT_EQ(focused.wait_for(c.received), c.received);
        for (std::uint16_t vk : c.still_down) EXPECT_TRUE(keys.key_down(vk)) << vk;
        testing::xdotool(up);
        // Nothing of ours is left down.
        for (std::uint16_t vk : {0x10, 0x11, 0x12, 0x5B}) EXPECT_FALSE(keys.key_down(vk)) << vk;
    }
}

// Another window takes the focus and gives it back while dictation sends its keys (here as the
// Shift the user holds is let go of for them): keys may have gone there, so no send says they
// landed, though the focus is where it was at both ends. Typed, with Alt held or not, pasted,
// typed live, auto-sent.
TEST_F(X11Test, AFocusThatLeavesAndComesBackMidSendIsAFocusChange) {
    using Check = std::function<void(TextInsertion&)>;
    const std::string unconfirmed = "Vestral could not confirm the dictated text was typed into the focused app.";
    const Check typed = [&](TextInsertion& t) {
        auto r = t.insert_text("typed", std::nullopt, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::Failed);
        EXPECT_EQ(r->message, unconfirmed);
    };
    const struct {
        std::string held;
        Check check;
    } cases[] = {
        {"Shift_L", typed},
        {"Alt_L Shift_L", typed},
        {"Shift_L",
         [&](TextInsertion& t) {
             auto r = t.insert_text("pasted", DictationPasteMode::Clipboard, desktop::DictationClipboardMode::Copy);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, DictationInsertStatus::Failed);
             EXPECT_EQ(r->message, unconfirmed);
         }},
        {"Shift_L", [](TextInsertion& t) { EXPECT_FALSE(t.live_insert(0, "live").value().applied); }},
        {"Shift_L",
         [](TextInsertion& t) {
             auto r = t.auto_send(DictationAutoSendMode::Enter);
             ASSERT_TRUE(r);
             EXPECT_FALSE(r->applied);
             EXPECT_EQ(r->message, "Vestral could not confirm the auto-send keypress landed in the focused app.");
         }},
    };
    const std::unique_ptr<Display, int (*)(Display*)> user(XOpenDisplay(nullptr), &XCloseDisplay);
    ASSERT_NE(user, nullptr);
    Window other_window = None, focused_window = None;
    int revert = 0;
    testing::TextTarget other;
    XGetInputFocus(user.get(), &other_window, &revert);
    testing::TextTarget focused;
    XGetInputFocus(user.get(), &focused_window, &revert);
    auto clipboard = platform::X11Clipboard::open();
    ASSERT_TRUE(clipboard);
    std::atomic<bool> latch{false};
    bool moved = false;
    platform::X11KeyInjector keys([&] {
        for (Window w : {other_window, focused_window}) {
            XSetInputFocus(user.get(), w, RevertToParent, CurrentTime);
            XSync(user.get(), False);
        }
        moved = true;
    });
    TextInsertion insertion{keys, *clipboard, latch};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        moved = false;
        testing::xdotool("keydown " + cases[i].held);
        cases[i].check(insertion);
        testing::xdotool("keyup Shift_L keyup Alt_L");
        EXPECT_TRUE(moved);  // else the test shows nothing
    }
}

// The user lets go of a modifier (or presses it again) while keys are typed for which it was let
// go of: only what they still hold is pressed again after, so nothing stays down on its own. So
// too while another client grabs the keyboard (a shortcut that fired, a menu).
TEST_F(X11Test, ModifiersTheUserLetsGoOfWhileTypingStayUp) {
    struct Case {
        std::string held, meanwhile;
        bool grabbed;
        std::vector<std::uint16_t> down, up;
    };
    const Case cases[] = {
        {"keydown Control_L", "keyup Control_L", false, {}, {0x11}},
        {"keydown Control_L keydown Super_L", "keyup Super_L", false, {0x11}, {0x5B}},
        {"keydown Shift_L", "keyup Shift_L keydown Shift_L", false, {0x10}, {}},
        {"keydown Control_L", "keyup Control_L", true, {}, {0x11}},
    };
    const platform::InjectedKey x[] = {{0, U'x', true}, {0, U'x', false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held + " / " + c.meanwhile + (c.grabbed ? " grabbed" : ""));
        testing::TextTarget focused;
        std::string meanwhile = c.meanwhile;
        platform::X11KeyInjector keys([&] {
            if (meanwhile.empty()) return;
            Display* grab = c.grabbed ? XOpenDisplay(nullptr) : nullptr;
            if (grab != nullptr) {
                XGrabKeyboard(grab, DefaultRootWindow(grab), False, GrabModeAsync, GrabModeAsync, CurrentTime);
                XSync(grab, False);
            }
            testing::xdotool(std::exchange(meanwhile, ""));
            if (grab != nullptr) XCloseDisplay(grab);
        });
        testing::xdotool(c.held);
        ASSERT_EQ(keys.send(x), 2u);
        EXPECT_EQ(focused.wait_for("x"), "x");
        EXPECT_EQ(meanwhile, "");
        for (std::uint16_t vk : c.down) EXPECT_TRUE(keys.key_down(vk)) << vk;
        for (std::uint16_t vk : c.up) EXPECT_FALSE(keys.key_down(vk)) << vk;
        testing::xdotool("keyup Control_L keyup Super_L keyup Shift_L");
        for (std::uint16_t vk : {0x10, 0x11, 0x5B}) EXPECT_FALSE(keys.key_down(vk)) << vk;
    }
}

// A grab on a modifier key the user holds, our own shortcut's or a desktop's menu key: pressed
// back after the keys, the key starts the grab again, the user's as it was before the send, and
// it takes none of them. Typed, typed live, auto-sent, with Alt held or not: each landed.
TEST_F(X11Test, AGrabTheHeldModifierStartsAgainAfterTheKeysIsNoFocusChange) {
    using Check = std::function<void(TextInsertion&)>;
    const Check checks[] = {
        [](TextInsertion& t) {
            auto r = t.insert_text("typed", std::nullopt, std::nullopt);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, DictationInsertStatus::Inserted) << r->message;
        },
        [](TextInsertion& t) { EXPECT_TRUE(t.live_insert(0, "live").value().applied); },
        [](TextInsertion& t) {
            auto r = t.auto_send(DictationAutoSendMode::CtrlEnter);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->applied) << r->message;
        },
    };
    const struct {
        std::string shortcut;  // ours; none for the desktop's grab of Super_L
        std::string control, other;  // the keys held
    } cases[] = {
        {"Ctrl+Super_L", "Control_L", "Super_L"},
        {"", "Control_L", "Super_L"},
        {"Ctrl+Alt_L", "Control_L", "Alt_L"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortcut.empty() ? "a desktop's grab of Super_L" : c.shortcut);
        platform::X11GlobalShortcuts shortcuts;
        const std::unique_ptr<Display, int (*)(Display*)> desktop(XOpenDisplay(nullptr), &XCloseDisplay);
        ASSERT_NE(desktop, nullptr);
        if (!c.shortcut.empty()) {
            ASSERT_TRUE(shortcuts.register_shortcut(c.shortcut, [](bool) {}));
        } else {
            XGrabKey(desktop.get(), XKeysymToKeycode(desktop.get(), XK_Super_L), AnyModifier, DefaultRootWindow(desktop.get()), False,
                     GrabModeAsync, GrabModeAsync);
            XSync(desktop.get(), False);
        }
        testing::TextTarget focused;
        platform::X11KeyInjector keys;
        auto clipboard = platform::X11Clipboard::open();
        ASSERT_TRUE(clipboard);
        std::atomic<bool> latch{false};
        TextInsertion insertion{keys, *clipboard, latch};
        const std::string down = "keydown " + c.control + " keydown " + c.other, up = "keyup " + c.other + " keyup " + c.control;
        for (std::size_t i = 0; i < std::size(checks); ++i) {
            SCOPED_TRACE(i);
            testing::xdotool(down);
            checks[i](insertion);
            testing::xdotool(up);
        }
        // What the auto-send gives with Alt held is not this test's: that it went to the target is.
        const std::string received = focused.wait_for("enter>");
        EXPECT_TRUE(received.starts_with("typedlive<") && received.ends_with("enter>")) << received;
    }
}

// A grab that a modifier key of a batch starts before the batch's other keys went out (a
// desktop's grab of Super_L, say) takes those keys: the focus left, though no window took it.
TEST_F(X11Test, AGrabAModifierSentStartsBeforeTheOtherKeysIsAFocusChange) {
    const std::unique_ptr<Display, int (*)(Display*)> desktop(XOpenDisplay(nullptr), &XCloseDisplay);
    ASSERT_NE(desktop, nullptr);
    XGrabKey(desktop.get(), XKeysymToKeycode(desktop.get(), XK_Super_L), AnyModifier, DefaultRootWindow(desktop.get()), False,
             GrabModeAsync, GrabModeAsync);
    XSync(desktop.get(), False);
    testing::TextTarget focused;
    platform::X11KeyInjector keys;
    // Every spare key types a character already: a new one sends the keys before it first.
    std::vector<platform::InjectedKey> fill;
    for (char32_t c = U'\u4E00'; c < U'\u4E00' + spare_keys(desktop.get()); ++c) {
        fill.push_back({0, c, true});
        fill.push_back({0, c, false});
    }
    ASSERT_EQ(keys.send(fill), fill.size());
    const platform::FocusSnapshot before = keys.focus();
    const platform::InjectedKey chord[] = {{0x5B, 0, true}, {0, U'x', true}, {0, U'x', false}, {0x5B, 0, false}};
    ASSERT_EQ(keys.send(chord), std::size(chord));
    EXPECT_NE(keys.focus(), before);
    EXPECT_FALSE(focused.settle().ends_with("x"));
}

}  // namespace
}  // namespace vestral::dictation
