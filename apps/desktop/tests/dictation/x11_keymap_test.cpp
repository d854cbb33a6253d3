// The X11 injector and listener on a real X server: batches cut short, Alt put back, and the
// keyboard map changing under them (a new layout).
#include <gtest/gtest.h>

#include "dictation/dictation_hook.h"
#include "event_sink.h"
#include "platform/linux/x11_global_shortcuts.h"
#include "platform/linux/x11_key_injector.h"
#include "platform/linux/x11_keyboard_hook.h"
#include "platform/linux/x11_key_lookup.h"
#include "platform/linux/x11_own_input.h"
#include "test_support.h"
#include "x11_session.h"

// After the project's headers: Xlib's macros (Bool, None) would rewrite them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vestral::dictation {
namespace {

using platform::InjectedKey;

// Puts the keyboard back as it was when it was made: the whole map (what a test or the injector
// bound, a spare code included) and no key left down.
class SavedKeyboard {
public:
    SavedKeyboard() : d_(XOpenDisplay(nullptr)) {
        if (d_ == nullptr) return;
        XDisplayKeycodes(d_, &min_code_, &max_code_);
        KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1, &per_code_);
        map_.assign(map, map + static_cast<std::ptrdiff_t>(max_code_ - min_code_ + 1) * per_code_);
        XFree(map);
    }
    ~SavedKeyboard() {
        if (d_ == nullptr) return;
        char down[32] = {};
        XQueryKeymap(d_, down);
        for (int code = min_code_; code <= max_code_; ++code) {
            if ((down[code / 8] >> (code % 8)) & 1) XTestFakeKeyEvent(d_, static_cast<unsigned>(code), False, CurrentTime);
        }
        XChangeKeyboardMapping(d_, min_code_, per_code_, map_.data(), max_code_ - min_code_ + 1);
        XCloseDisplay(d_);
    }
    SavedKeyboard(const SavedKeyboard&) = delete;
    SavedKeyboard& operator=(const SavedKeyboard&) = delete;

private:
    Display* d_;
    int min_code_ = 8, max_code_ = 255, per_code_ = 0;
    std::vector<KeySym> map_;
};

// A keyboard map of whole layouts as the X server's rules build them ("ru", "ru,fr" for two
// groups), in place of the one it found, which it puts back.
class LoadedLayouts {
public:
    explicit LoadedLayouts(const std::string& layouts) {
        const std::string saved = (folder_ / "keymap.xkb").string();
        saved_ = std::system(("xkbcomp -xkb \"$DISPLAY\" " + saved + " 2>/dev/null").c_str()) == 0;
        loaded_ = saved_ && std::system(("setxkbmap " + layouts).c_str()) == 0;
    }
    ~LoadedLayouts() {
        if (saved_) (void)!std::system(("xkbcomp -w 0 " + (folder_ / "keymap.xkb").string() + " \"$DISPLAY\"").c_str());
    }
    LoadedLayouts(const LoadedLayouts&) = delete;
    LoadedLayouts& operator=(const LoadedLayouts&) = delete;
    bool loaded() const { return loaded_; }

private:
    vestral::testing::TempDir folder_;
    bool saved_ = false;
    bool loaded_ = false;
};

// Each test puts back the keyboard it found, so a test run after it in the same process (as
// --gtest_shuffle or a run of the whole program orders them) finds the one it would alone.
class X11KeymapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_x_session(); }
    SavedKeyboard saved;  // before the injector: put back once the injector has let go of its codes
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

// Control held around a tap of the key.
void tap_with_control(Display* d, int code) {
    const int control = XKeysymToKeycode(d, XK_Control_L);
    for (auto [c, down] : {std::pair{control, True}, {code, True}, {code, False}, {control, False}}) XTestFakeKeyEvent(d, c, down, CurrentTime);
    XSync(d, False);
}

// Control and Shift held around a tap of the key.
void press_with_control_shift(Display* d, int code) {
    const int control = XKeysymToKeycode(d, XK_Control_L), shift = XKeysymToKeycode(d, XK_Shift_L);
    for (auto [c, down] : {std::pair{control, True}, {shift, True}, {code, True}, {code, False}, {shift, False}, {control, False}}) {
        XTestFakeKeyEvent(d, c, down, CurrentTime);
    }
    XSync(d, False);
}

// Swaps the symbols of the keys typing "w" and "e", then taps Control with the one typing "w" now
// until the Ctrl+W shortcut follows it there: the listener has then read every change before.
// What that shortcut gave.
std::vector<bool> follow_a_swap(Display* d, int w, int e, testing::EventSink<bool>& w_events) {
    bind(d, w, XK_e, XK_E);
    bind(d, e, XK_w, XK_W);
    for (int i = 0; i < 100 && w_events.wait_for(1, std::chrono::milliseconds(50)).empty(); ++i) tap_with_control(d, e);
    return w_events.wait_for(2);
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
    XCloseDisplay(d);
}

TEST_F(X11KeymapTest, PasteWorksOnALayoutWithoutV) {
    testing::TextTarget target;
    testing::user_copies("from the clipboard");
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int v = code_typing(d, XK_v);
    ASSERT_NE(v, 0);
    // A Cyrillic layout: the key that typed "v" types "м".
    bind(d, v, XK_Cyrillic_em, XK_Cyrillic_EM);
    const InjectedKey paste[] = {{0x11, 0, true}, {0x56, 0, true}, {0x56, 0, false}, {0x11, 0, false}};
    EXPECT_EQ(keys.send(paste), 4u);
    EXPECT_EQ(target.wait_for("from the clipboard"), "from the clipboard");
    EXPECT_FALSE(keys.key_down(0x11));
    XCloseDisplay(d);
}

TEST_F(X11KeymapTest, HotkeyFollowsANewKeyboardMapAndSeesItsKeyGoUp) {
    testing::EventSink<bool> sink;
    platform::X11KeyboardHook keyboard;
    std::atomic<bool> push_to_talk{true};
    DictationHook hook{keyboard, push_to_talk};
    ASSERT_TRUE(hook.register_hotkey("Q", [&](bool pressed) { sink.push(pressed); }).registered);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int a = code_typing(d, XK_a), q = code_typing(d, XK_q);
    ASSERT_NE(a, 0);
    ASSERT_NE(q, 0);
    // The new layout swaps the two letters: the key that typed "a" types "q".
    bind(d, a, XK_q, XK_Q);
    bind(d, q, XK_a, XK_A);
    XTestFakeKeyEvent(d, a, True, CurrentTime);
    XSync(d, False);
    EXPECT_EQ(sink.wait_for(1), std::vector<bool>{true});
    // The first layout comes back while the key is held.
    bind(d, a, XK_a, XK_A);
    bind(d, q, XK_q, XK_Q);
    XTestFakeKeyEvent(d, a, False, CurrentTime);
    XSync(d, False);
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    XCloseDisplay(d);
}

TEST_F(X11KeymapTest, GlobalShortcutFollowsANewKeyboardMap) {
    testing::EventSink<bool> sink;
    platform::X11GlobalShortcuts shortcuts;
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Q", [&](bool pressed) { sink.push(pressed); }));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int a = code_typing(d, XK_a), q = code_typing(d, XK_q);
    ASSERT_NE(a, 0);
    ASSERT_NE(q, 0);
    bind(d, a, XK_q, XK_Q);
    bind(d, q, XK_a, XK_A);
    // The key that types "q" now, pressed until the listener has moved its grab there.
    for (int i = 0; i < 100 && sink.wait_for(1, std::chrono::milliseconds(50)).empty(); ++i) tap_with_control(d, a);
    EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
    XCloseDisplay(d);
}

TEST_F(X11KeymapTest, TypedLettersLeaveAGlobalShortcutOnItsKey) {
    testing::EventSink<bool> q_events, w_events, later;
    platform::X11GlobalShortcuts shortcuts;
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Q", [&](bool pressed) { q_events.push(pressed); }));
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+W", [&](bool pressed) { w_events.push(pressed); }));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int q = code_typing(d, XK_q), w = code_typing(d, XK_w), e = code_typing(d, XK_e);
    // Typing binds the letters to spare codes, which a symbol lookup finds before the real key.
    const InjectedKey typed[] = {{0, U'q', true}, {0, U'q', false}, {0, U'Q', true}, {0, U'Q', false}};
    ASSERT_EQ(keys.send(typed), 4u);
    ASSERT_EQ(follow_a_swap(d, w, e, w_events), (std::vector<bool>{true, false}));
    tap_with_control(d, q);
    EXPECT_EQ(q_events.wait_for(2), (std::vector<bool>{true, false}));
    // A shortcut registered now is grabbed on the real key too.
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+Q", [&](bool pressed) { later.push(pressed); }));
    press_with_control_shift(d, q);
    EXPECT_EQ(later.wait_for(2), (std::vector<bool>{true, false}));
    XCloseDisplay(d);
}

// A new map gives a spare code, lower than the shortcut's key so that a lookup finds it first, the
// letter too; the shortcut's key still types it, and the shortcut stays there.
TEST_F(X11KeymapTest, AnotherKeyTypingTheLetterLeavesAGlobalShortcutOnItsKey) {
    testing::EventSink<bool> q_events, w_events;
    platform::X11GlobalShortcuts shortcuts;
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Q", [&](bool pressed) { q_events.push(pressed); }));
    ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+W", [&](bool pressed) { w_events.push(pressed); }));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int q = code_typing(d, XK_q), w = code_typing(d, XK_w), e = code_typing(d, XK_e), spare = code_typing(d, NoSymbol);
    ASSERT_NE(q, 0);
    ASSERT_NE(spare, 0);
    ASSERT_LT(spare, q);
    ASSERT_FALSE(platform::injected_binding(static_cast<unsigned>(spare)));
    bind(d, spare, XK_q, XK_Q);
    ASSERT_EQ(follow_a_swap(d, w, e, w_events), (std::vector<bool>{true, false}));
    tap_with_control(d, q);
    EXPECT_EQ(q_events.wait_for(2), (std::vector<bool>{true, false}));
    XCloseDisplay(d);
}

// Layouts whose first group types no Latin letter: a shortcut's letter is the key of the first
// group typing it, else its key on the US layout.
struct LayoutCase {
    const char* layouts;
    const char* letter;
    int key;           // the key code the letter names
    KeySym key_types;  // its first symbol once the layouts are loaded (on the US layout, another)
};
constexpr LayoutCase kNonLatinLayouts[] = {
    {"ru", "D", 40, XK_Cyrillic_ve},  // no group types D: the US layout's D key
    {"gr", "D", 40, XK_Greek_delta},
    {"ru,fr", "Q", 38, XK_Cyrillic_ef},  // the French group types Q on the US layout's A key
    {"fr", "1", 10, XK_ampersand},       // the digit is the shifted symbol of its key
};

TEST_F(X11KeymapTest, GlobalShortcutLetterFindsItsKeyOnANonLatinLayout) {
    for (const LayoutCase& c : kNonLatinLayouts) {
        SCOPED_TRACE(c.layouts);
        LoadedLayouts layouts(c.layouts);
        ASSERT_TRUE(layouts.loaded());
        testing::EventSink<bool> sink;
        platform::X11GlobalShortcuts shortcuts;
        const auto registered = shortcuts.register_shortcut(std::string("Ctrl+Shift+") + c.letter, [&](bool pressed) { sink.push(pressed); });
        ASSERT_TRUE(registered) << registered.error();
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        // The key is the letter's on the US layout too: the layouts must have come in.
        EXPECT_EQ(code_typing(d, c.key_types), c.key);
        press_with_control_shift(d, c.key);
        EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
        XCloseDisplay(d);
    }
}

TEST_F(X11KeymapTest, HotkeyAndRecorderNameTheLetterKeyOnANonLatinLayout) {
    for (const LayoutCase& c : kNonLatinLayouts) {
        SCOPED_TRACE(c.layouts);
        LoadedLayouts layouts(c.layouts);
        ASSERT_TRUE(layouts.loaded());
        testing::EventSink<bool> sink;
        testing::EventSink<desktop::ShortcutRecordPayload> records;
        platform::X11KeyboardHook keyboard;
        std::atomic<bool> push_to_talk{true};
        DictationHook hook{keyboard, push_to_talk};
        const std::string shortcut = std::string("Ctrl+Shift+") + c.letter;
        ASSERT_TRUE(hook.register_hotkey(shortcut, [&](bool pressed) { sink.push(pressed); }).registered);
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        // Recording first: it is armed before any key moves, and it ends on the letter's press, so
        // the listener reads the keys after that press as hotkey keys.
        ASSERT_TRUE(hook.record_start([&](const desktop::ShortcutRecordPayload& e) { records.push(e); }).active);
        press_with_control_shift(d, c.key);
        const std::vector<desktop::ShortcutRecordPayload> seen = records.wait_for(3);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[2].mods, (std::vector<std::string>{"LControl", "LShift"}));
        EXPECT_EQ(seen[2].key, std::optional<std::string>(c.letter));
        EXPECT_TRUE(seen[2].done);
        press_with_control_shift(d, c.key);
        EXPECT_EQ(sink.wait_for(2), (std::vector<bool>{true, false}));
        XCloseDisplay(d);
    }
}

// A key names a letter or digit only where a shortcut of it is grabbed: its US place names it
// where no key of the map types it, another group's where no earlier group types it. On a Latin
// layout that types it elsewhere, the key at that place is another key (AZERTY's comma).
TEST_F(X11KeymapTest, AKeyNamesALetterOnlyWhereItsShortcutIsGrabbed) {
    const struct {
        const char* layouts;
        unsigned key;
        std::uint16_t names;  // its virtual key, 0 for none
    } cases[] = {
        {"fr", 58, 0},  // comma and question mark; M is typed on the US layout's semicolon key
        {"fr", 47, 'M'},
        {"us -variant dvorak", 24, 0},  // apostrophe and quote; Q is typed on the US X key
        {"us -variant dvorak", 53, 'Q'},
        {"hu", 19, 0},  // o with diaeresis; 0 is typed left of 1
        {"ru", 40, 'D'},
        {"us,fr", 47, 0},  // semicolon; the French M is there, the first group's on the M key
        {"us,fr", 58, 'M'},
        {"ru,fr", 38, 'Q'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layouts) + " key " + std::to_string(c.key));
        LoadedLayouts layouts(c.layouts);
        ASSERT_TRUE(layouts.loaded());
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(platform::virtual_key_of_code(d, c.key), c.names);
        XCloseDisplay(d);
    }
}

// The US keys the fallback names are those of the US layout the X server's rules build.
TEST_F(X11KeymapTest, UsKeysOfLettersAndDigitsAreThoseOfTheUsLayout) {
    LoadedLayouts layouts("us");
    ASSERT_TRUE(layouts.loaded());
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    for (char c : std::string_view("abcdefghijklmnopqrstuvwxyz0123456789")) {
        const KeySym sym = static_cast<unsigned char>(c);
        const unsigned key = static_cast<unsigned>(code_typing(d, sym));
        EXPECT_EQ(platform::us_key_of_keysym(sym), key) << c;
        if (c >= 'a') {
            EXPECT_EQ(platform::us_key_of_keysym(sym - XK_a + XK_A), key) << c;
        }
    }
    // Print and Insert end in the bytes of "a" and "c".
    for (KeySym other : {XK_space, XK_semicolon, XK_F5, XK_Print, XK_Insert, XK_Cyrillic_ve}) {
        EXPECT_EQ(platform::us_key_of_keysym(other), 0u) << other;
    }
    XCloseDisplay(d);
}

}  // namespace
}  // namespace vestral::dictation
