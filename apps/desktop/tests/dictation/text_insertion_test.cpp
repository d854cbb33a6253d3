// Typing, pasting, live corrections and auto-send on a recording injector and an in-memory
// clipboard.
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "dictation/shortcut_vocabulary.h"
#include "dictation/text_insertion.h"
#include "no_new_threads.h"
#include "platform/fake/memory_clipboard.h"
#include "platform/fake/recording_key_injector.h"
#include "test_support.h"

namespace vestral::dictation {
namespace {

using desktop::DictationAutoSendMode;
using desktop::DictationClipboardMode;
using desktop::DictationInsertStatus;
using desktop::DictationPasteMode;
using platform::ClipboardContent;
using platform::InjectedKey;
using platform::MemoryClipboard;

constexpr auto kDelay = std::chrono::milliseconds(60);

class TextInsertionTest : public ::testing::Test {
protected:
    std::vector<InjectedKey> sent() {
        std::lock_guard lock(keys.mutex);
        return keys.sent;
    }
    std::string clipboard_text() {
        auto content = clipboard.read();
        return content && !content->forms.empty() ? content->forms[0].bytes : "";
    }
    // For a restore that must not come: long enough that a wrong one would have.
    void wait_for_restores() { std::this_thread::sleep_for(kDelay * 4); }
    // A restore that must come runs on its own thread, late on a loaded machine.
    std::optional<ClipboardContent> restored_to(const ClipboardContent& want) {
        for (int i = 0; i < 1000 && clipboard.read() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return clipboard.read();
    }

    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    platform::RecordingKeyInjector keys;
    MemoryClipboard clipboard;
    std::atomic<bool> latch{false};
    TextInsertion insertion{keys, clipboard, latch, kDelay, kDelay};
};

InjectedKey vkey(std::uint16_t vk, bool down) { return {vk, 0, down}; }
InjectedKey ch(char32_t c, bool down) { return {0, c, down}; }

TEST_F(TextInsertionTest, RefusesBadTextWithItsFixedTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "Dictation text is empty; nothing was inserted."},
        {" \t\n\u3000", "Dictation text is empty; nothing was inserted."},
        {std::string(100001, 'a'), "Dictation text is too large to insert safely."},
        {std::string("a\0b", 3), "Dictation text contains an unsupported NUL byte."},
    };
    for (const Case& c : cases) {
        auto r = insertion.insert_text(c.text, std::nullopt, std::nullopt);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(insertion.insert_text(std::string(100000, 'a'), DictationPasteMode::None, std::nullopt));
    auto live = insertion.live_insert(10001, "");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error(), "Live dictation delete count is too large to apply safely.");
    EXPECT_TRUE(insertion.live_insert(10000, ""));
    EXPECT_EQ(insertion.live_insert(0, std::string(100001, 'a')).error(), "Dictation text is too large to insert safely.");
}

TEST_F(TextInsertionTest, DirectModeTypesEveryCharacterAsItself) {
    auto r = insertion.insert_text("h\u00e9\U0001F600\n", std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
    EXPECT_EQ(r->method, desktop::DictationInsertionMethod::SyntheticTyping);
    EXPECT_TRUE(r->inserted);
    EXPECT_EQ(r->text_bytes, 8u);
    EXPECT_EQ(r->message, "Text was typed in place via synthetic keystrokes.");
    EXPECT_EQ(sent(), (std::vector<InjectedKey>{ch('h', true), ch('h', false), ch(0xE9, true), ch(0xE9, false),
                                                ch(0x1F600, true), ch(0x1F600, false), ch('\n', true), ch('\n', false)}));
    EXPECT_EQ(clipboard.read(), std::nullopt);  // "ignore" leaves the clipboard alone
}

// A transformed or remote text may carry control characters: typed into a terminal, Escape
// starts a key sequence and Backspace or Delete edit what is there.
TEST_F(TextInsertionTest, ControlCharactersOtherThanLineBreaksAndTabsAreNotTyped) {
    const std::string text = "a\x1b[2~\x08\x7f\u0085\u009b\x03\tb\r\n";
    const std::vector<InjectedKey> typed{ch('a', true),  ch('a', false),  ch('[', true),  ch('[', false), ch('2', true),
                                         ch('2', false), ch('~', true),   ch('~', false), ch('\t', true), ch('\t', false),
                                         ch('b', true),  ch('b', false),  ch('\r', true), ch('\r', false), ch('\n', true),
                                         ch('\n', false)};
    auto r = insertion.insert_text(text, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
    EXPECT_EQ(r->text_bytes, text.size());
    EXPECT_EQ(sent(), typed);
    keys.sent.clear();
    ASSERT_TRUE(insertion.live_insert(0, text));
    EXPECT_EQ(sent(), typed);
}

TEST_F(TextInsertionTest, DirectModeWithAltHeldReleasesItAroundTheTyping) {
    keys.held.insert(vk::Menu);
    auto r = insertion.insert_text("a", DictationPasteMode::Direct, DictationClipboardMode::Copy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Inserted);
    EXPECT_EQ(sent(), (std::vector<InjectedKey>{vkey(vk::Control, true), vkey(vk::Menu, false), ch('a', true), ch('a', false),
                                                vkey(vk::Menu, true), vkey(vk::Control, false)}));
    EXPECT_EQ(clipboard_text(), "a");

    keys.on_send = [this] { keys.focused = 2; };
    r = insertion.insert_text("b", DictationPasteMode::Direct, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Failed);
    EXPECT_EQ(r->method, desktop::DictationInsertionMethod::SyntheticTyping);
    EXPECT_FALSE(r->inserted);
    EXPECT_EQ(r->message, "Vestral could not confirm the dictated text was typed into the focused app.");
}

// The focus leaves the target and comes back while keys go out: some of them went elsewhere, so
// none of the sends says it landed, Alt held or not.
TEST_F(TextInsertionTest, AFocusThatMovesAndComesBackMidSendIsAFocusChange) {
    const std::string typed_moved = "Keyboard focus changed while the text was typed; the keystrokes may not have landed in the target control.";
    const std::string alt_moved =
        "Keyboard focus changed while releasing the physically-held Alt modifier to type; the keystrokes may not have landed in the "
        "target control.";
    const std::string unconfirmed = "Vestral could not confirm the dictated text was typed into the focused app.";
    struct Case {
        const char* name;
        bool alt;
        DictationPasteMode mode;
        desktop::DictationInsertionMethod method;
        std::string diagnostic;
    };
    const Case inserts[] = {
        {"typed", false, DictationPasteMode::Direct, desktop::DictationInsertionMethod::SyntheticTyping, typed_moved},
        {"typed, Alt held", true, DictationPasteMode::Direct, desktop::DictationInsertionMethod::SyntheticTyping, alt_moved},
        {"pasted", false, DictationPasteMode::Clipboard, desktop::DictationInsertionMethod::ClipboardPaste,
         "Keyboard focus changed while the paste keystroke was sent; the text may have been pasted into another window."},
    };
    keys.on_send = [this] { ++keys.moves; };
    for (const Case& c : inserts) {
        SCOPED_TRACE(c.name);
        keys.held.clear();
        if (c.alt) keys.held.insert(vk::Menu);
        auto r = insertion.insert_text("dictated", c.mode, DictationClipboardMode::Copy);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::Failed);
        EXPECT_EQ(r->method, c.method);
        EXPECT_FALSE(r->inserted);
        EXPECT_FALSE(r->paste_dispatched);
        EXPECT_EQ(r->message, unconfirmed);
        EXPECT_EQ(r->diagnostic, c.diagnostic);
    }
    const struct {
        const char* name;
        bool alt;
        DictationAutoSendMode mode;
    } sends[] = {
        {"Enter", false, DictationAutoSendMode::Enter},
        {"Ctrl+Enter", false, DictationAutoSendMode::CtrlEnter},
        {"Ctrl+Enter, Alt held", true, DictationAutoSendMode::CtrlEnter},
    };
    for (const auto& c : sends) {
        SCOPED_TRACE(c.name);
        keys.held.clear();
        if (c.alt) keys.held.insert(vk::Menu);
        auto live = insertion.live_insert(0, "x");
        ASSERT_TRUE(live);
        EXPECT_FALSE(live->applied);
        auto sent = insertion.auto_send(c.mode);
        ASSERT_TRUE(sent);
        EXPECT_FALSE(sent->applied);
        EXPECT_EQ(sent->message, "Vestral could not confirm the auto-send keypress landed in the focused app.");
    }
}

TEST_F(TextInsertionTest, ShortDispatchIsAFailedResultOrAnError) {
    keys.dispatch_limit = 3;
    auto r = insertion.insert_text("abc", std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Failed);
    EXPECT_EQ(r->method, std::nullopt);
    EXPECT_EQ(r->diagnostic, "SendInput dispatched 3/6 typing events");
    EXPECT_EQ(insertion.live_insert(2, "").error(), "SendInput dispatched 3/4 backspace events");
    EXPECT_EQ(insertion.auto_send(DictationAutoSendMode::CtrlEnter).error(), "SendInput dispatched 3/4 events");
    r = insertion.insert_text("abc", DictationPasteMode::Clipboard, DictationClipboardMode::Copy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Failed);
    EXPECT_EQ(r->message, "Vestral could not synthesize the paste keystroke.");
    EXPECT_EQ(r->diagnostic, "SendInput dispatched 3/4 events");
}

TEST_F(TextInsertionTest, LiveInsertDeletesThenTypes) {
    auto r = insertion.live_insert(3, "");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->applied);
    EXPECT_EQ(sent(), (std::vector<InjectedKey>{vkey(vk::Back, true), vkey(vk::Back, false), vkey(vk::Back, true),
                                                vkey(vk::Back, false), vkey(vk::Back, true), vkey(vk::Back, false)}));
}

// The user moves to another window while speaking: the corrections of live typing must not
// erase that window's own text, only what live typing put there.
TEST_F(TextInsertionTest, LiveCorrectionsEraseOnlyWhatTheyTypedWhereTheFocusIs) {
    const std::vector<InjectedKey> back{vkey(vk::Back, true), vkey(vk::Back, false)};
    ASSERT_TRUE(insertion.live_insert(0, "hello wor"));
    keys.focused = 2;
    struct Step {
        std::uint32_t erase;
        std::string text;
        bool applied;
        std::vector<InjectedKey> keys;
    };
    const Step steps[] = {
        {3, "word", false, {}},
        {0, "l\u00e9", true, {ch('l', true), ch('l', false), ch(0xE9, true), ch(0xE9, false)}},
        {2, "d", true, {back[0], back[1], back[0], back[1], ch('d', true), ch('d', false)}},
        {2, "", false, {}},
        {1, "", true, back},
    };
    for (const Step& step : steps) {
        keys.sent.clear();
        auto r = insertion.live_insert(step.erase, step.text);
        ASSERT_TRUE(r) << step.text;
        EXPECT_EQ(r->applied, step.applied) << step.erase << " " << step.text;
        EXPECT_EQ(sent(), step.keys) << step.erase << " " << step.text;
    }
}

TEST_F(TextInsertionTest, AutoSendModes) {
    struct Case {
        DictationAutoSendMode mode;
        bool alt;
        std::vector<InjectedKey> keys;
        bool applied;
        std::string message;
    };
    const std::string ok = "Auto-send keypress was synthesized.";
    const Case cases[] = {
        {DictationAutoSendMode::Off, false, {}, false, "Auto-send is off."},
        {DictationAutoSendMode::Enter, false, {vkey(vk::Return, true), vkey(vk::Return, false)}, true, ok},
        {DictationAutoSendMode::Enter, true, {}, false, "Auto-send was skipped because the dictation shortcut modifier is still held."},
        {DictationAutoSendMode::CmdEnter, false, {}, false, "Cmd+Enter is not available on Windows."},
        {DictationAutoSendMode::CtrlEnter, false,
         {vkey(vk::Control, true), vkey(vk::Return, true), vkey(vk::Return, false), vkey(vk::Control, false)}, true, ok},
        // The Enter names its Control inside the Alt release too.
        {DictationAutoSendMode::CtrlEnter, true,
         {vkey(vk::Control, true), vkey(vk::Menu, false), vkey(vk::Control, true), vkey(vk::Return, true), vkey(vk::Return, false),
          vkey(vk::Control, false), vkey(vk::Menu, true), vkey(vk::Control, false)},
         true, ok},
    };
    for (const Case& c : cases) {
        keys.sent.clear();
        keys.held.clear();
        if (c.alt) keys.held.insert(vk::Menu);
        auto r = insertion.auto_send(c.mode);
        ASSERT_TRUE(r) << c.message;
        EXPECT_EQ(r->applied, c.applied) << c.message;
        EXPECT_EQ(r->message, c.message);
        EXPECT_EQ(sent(), c.keys) << c.message;
    }
}

TEST_F(TextInsertionTest, ShutdownSkipsEveryCommandButAutoSendOff) {
    latch.store(true);
    auto r = insertion.insert_text("hello", std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Skipped);
    EXPECT_EQ(r->message, "Dictation insert skipped because Vestral is shutting down.");
    EXPECT_EQ(r->text_bytes, 5u);
    // Skipped before any check of the text.
    EXPECT_EQ(insertion.insert_text("", std::nullopt, std::nullopt)->status, DictationInsertStatus::Skipped);
    EXPECT_FALSE(insertion.live_insert(1, "x")->applied);
    EXPECT_EQ(insertion.auto_send(DictationAutoSendMode::CtrlEnter)->message, "Auto-send skipped because Vestral is shutting down.");
    EXPECT_EQ(insertion.auto_send(DictationAutoSendMode::Off)->message, "Auto-send is off.");
    EXPECT_EQ(sent(), std::vector<InjectedKey>{});
}

TEST_F(TextInsertionTest, NoneModeOnlyCopies) {
    auto r = insertion.insert_text("x", DictationPasteMode::None, DictationClipboardMode::Copy);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Skipped);
    EXPECT_EQ(r->message, "Insert is off; the dictated text was copied to the clipboard.");
    EXPECT_EQ(clipboard_text(), "x");
    clipboard.refuse = true;
    EXPECT_EQ(insertion.insert_text("y", DictationPasteMode::None, DictationClipboardMode::Copy)->message,
              "Insert is off; the dictated text was not inserted.");
    EXPECT_EQ(sent(), std::vector<InjectedKey>{});
}

const std::vector<InjectedKey> kPaste{vkey(vk::Control, true), vkey(vk::V, true), vkey(vk::V, false), vkey(vk::Control, false)};

TEST_F(TextInsertionTest, PasteGivesTheUsersContentBack) {
    const ClipboardContent image{{{"image/png", "image/png", 8, "\x89PNG"}}};
    for (const ClipboardContent& earlier : {MemoryClipboard::text_content("earlier"), image}) {
        clipboard.user_copies(earlier);
        keys.sent.clear();
        auto r = insertion.insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
        EXPECT_TRUE(r->paste_dispatched);
        EXPECT_EQ(r->message, "Dictated text was pasted into the focused window.");
        EXPECT_EQ(sent(), kPaste);
        EXPECT_EQ(clipboard_text(), "dictated");
        EXPECT_EQ(restored_to(earlier), earlier);
    }
}

TEST_F(TextInsertionTest, PasteKeepsWhatTheUserCopiedMeanwhile) {
    clipboard.user_copies(MemoryClipboard::text_content("earlier"));
    ASSERT_TRUE(insertion.insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt));
    clipboard.user_copies(MemoryClipboard::text_content("copied meanwhile"));
    wait_for_restores();
    EXPECT_EQ(clipboard_text(), "copied meanwhile");
    EXPECT_EQ(clipboard.restores, 0);
}

TEST_F(TextInsertionTest, RestoreWaitsForATargetSlowToTakeThePaste) {
    const ClipboardContent earlier = MemoryClipboard::text_content("earlier");
    clipboard.user_copies(earlier);
    std::promise<ClipboardContent> paste;
    std::future<ClipboardContent> pasted = paste.get_future();  // taken on the restore's thread
    clipboard.on_wait = [&] { paste.set_value(clipboard.paste()); };  // it gets to the paste keys only now
    ASSERT_TRUE(insertion.insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt));
    ASSERT_EQ(pasted.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pasted.get(), MemoryClipboard::text_content("dictated"));
    EXPECT_EQ(restored_to(earlier), earlier);
}

TEST_F(TextInsertionTest, QuickSecondPasteStillRestoresTheFirstContent) {
    clipboard.user_copies(MemoryClipboard::text_content("earlier"));
    ASSERT_TRUE(insertion.insert_text("one", DictationPasteMode::Clipboard, std::nullopt));
    ASSERT_TRUE(insertion.insert_text("two", DictationPasteMode::Clipboard, std::nullopt));
    EXPECT_EQ(clipboard_text(), "two");
    EXPECT_EQ(restored_to(MemoryClipboard::text_content("earlier")), MemoryClipboard::text_content("earlier"));
    wait_for_restores();  // and no second one
    EXPECT_EQ(clipboard_text(), "earlier");
    EXPECT_EQ(clipboard.restores, 1);
}

TEST_F(TextInsertionTest, APasteThatCannotTakeTheClipboardLeavesAWaitingRestoreItsContent) {
    clipboard.user_copies(MemoryClipboard::text_content("earlier"));
    {
        // Its restore waits until the insertion ends, which runs it at once.
        TextInsertion slow{keys, clipboard, latch, std::chrono::hours(1), kDelay};
        ASSERT_TRUE(slow.insert_text("one", DictationPasteMode::Clipboard, std::nullopt));
        clipboard.refuse = true;
        auto r = slow.insert_text("two", DictationPasteMode::Clipboard, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, DictationInsertStatus::Failed);
        clipboard.refuse = false;
        EXPECT_EQ(clipboard_text(), "one");
    }
    EXPECT_EQ(clipboard_text(), "earlier");
}

TEST_F(TextInsertionTest, APasteWhoseRestoreThreadCannotStartRestoresOnceTheTargetTookIt) {
    const ClipboardContent earlier = MemoryClipboard::text_content("earlier");
    clipboard.user_copies(earlier);
    ClipboardContent pasted;
    clipboard.on_wait = [&] { pasted = clipboard.paste(); };
    std::expected<desktop::DictationInsertResult, std::string> r;
    {
        vestral::testing::NoNewThreads no_threads;
        r = insertion.insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt);
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::PasteDispatched);
    EXPECT_EQ(pasted, MemoryClipboard::text_content("dictated"));
    EXPECT_EQ(clipboard.read(), earlier);
    // The insertion lock is not left poisoned for the next take.
    auto next = insertion.insert_text("next", DictationPasteMode::Direct, std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, DictationInsertStatus::Inserted);
}

// The process's mapped memory in KiB.
std::uint64_t mapped_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmSize:")) return std::stoull(line.substr(7));
    }
    return 0;
}

// Each paste restores on a thread of its own; one that has finished is joined at a later paste,
// so a day of dictation does not keep a thread's stack mapped per paste.
TEST_F(TextInsertionTest, FinishedRestoreThreadsAreJoined) {
    TextInsertion quick{keys, clipboard, latch, std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    auto paste_once = [&] {
        clipboard.user_copies(MemoryClipboard::text_content("earlier"));
        ASSERT_TRUE(quick.insert_text("dictated", DictationPasteMode::Clipboard, std::nullopt));
        for (int i = 0; i < 1000 && clipboard_text() != "earlier"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(clipboard_text(), "earlier");
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    for (int i = 0; i < 4; ++i) paste_once();
    const std::uint64_t before = mapped_kib();
    constexpr int kPastes = 32;
    for (int i = 0; i < kPastes; ++i) paste_once();
    // Left unjoined, every one of them would keep its stack.
    EXPECT_LT(mapped_kib() - before, 4 * stack / 1024) << "a thread stack of " << stack / 1024 << " KiB per paste";
}

TEST_F(TextInsertionTest, CopyModeLeavesTheDictatedText) {
    clipboard.user_copies(MemoryClipboard::text_content("earlier"));
    ASSERT_TRUE(insertion.insert_text("dictated", DictationPasteMode::Clipboard, DictationClipboardMode::Copy));
    wait_for_restores();
    EXPECT_EQ(clipboard_text(), "dictated");
    clipboard.refuse = true;
    auto r = insertion.insert_text("again", DictationPasteMode::Clipboard, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, DictationInsertStatus::Failed);
    EXPECT_EQ(r->message, "Vestral could not place the dictated text on the clipboard.");
    EXPECT_EQ(r->diagnostic, "the clipboard is unavailable");
}

TEST_F(TextInsertionTest, AutoSendFollowsThePastesTextIntoTheTarget) {
    // The target reads the clipboard when it gets to the paste keys, after the chord could be sent.
    ASSERT_TRUE(insertion.insert_text("dictated", DictationPasteMode::Clipboard, DictationClipboardMode::Copy));
    std::mutex mutex;
    std::condition_variable changed;
    bool chord_or_wait = false;
    const auto note = [&] {
        std::lock_guard lock(mutex);
        chord_or_wait = true;
        changed.notify_all();
    };
    keys.on_send = note;
    clipboard.on_wait = note;
    auto sending = std::async(std::launch::async, [&] { return insertion.auto_send(DictationAutoSendMode::CtrlEnter); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return chord_or_wait; });
    }
    EXPECT_EQ(sent(), kPaste) << "the chord came before the target took the paste";
    EXPECT_EQ(clipboard.paste(), MemoryClipboard::text_content("dictated"));
    auto r = sending.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->applied);
    std::vector<InjectedKey> all = kPaste;
    all.insert(all.end(), {vkey(vk::Control, true), vkey(vk::Return, true), vkey(vk::Return, false), vkey(vk::Control, false)});
    EXPECT_EQ(sent(), all);
}

}  // namespace
}  // namespace vestral::dictation
