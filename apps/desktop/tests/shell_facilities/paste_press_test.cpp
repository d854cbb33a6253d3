// The clipboard's files become a grant only for the user's own paste key in the main window,
// once per press: a page that asks by itself, while the user copies files elsewhere, gets none.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "facility_harness.h"
#include "media_grants/media_grant_registry.h"
#include "media_grants/paste_presses.h"
#include "shell/webview/file_drop.h"
#include "startup/media_host.h"
#include "startup/run_events.h"
#include "test_support.h"

#include <gdk/gdk.h>

namespace vestral::testing {
namespace {

namespace fs = std::filesystem;

// Goes straight to the window event handler, with no key involved; which keys count is checked
// apart, through is_paste_key.
void press_paste(desktop::App& app, const std::string& label) {
    platform::WindowEvent event{platform::WindowEvent::Kind::PastePressed, label, {}, false};
    desktop::handle_window_event(app, event);
}

TEST(PastePress, OnlyAFreshPressOfTheMainWindowPastesItsFilesOnce) {
    FacilityHarness h;
    h.app.states().manage<media_grants::MediaGrantRegistry>("grants");
    h.app.states().manage<desktop::MediaHost>("media", desktop::shell_media_host(h.app));
    TempDir dir;
    // The directory is resolved and not the file, which does not exist yet and would make
    // canonical fail. The granted path is compared as text below, so a symlink in the temporary
    // path could break the match.
    const fs::path wav = fs::canonical(dir.path()) / "talk.wav";
    write_bytes(wav, "RIFF....");
    h.shell.clipboard = {wav.string()};
    const auto paste = [&] { return h.call_app("paste_clipboard_media_grant", "{}"); };

    EXPECT_TRUE(paste().value().is_null()) << "asked with no press";
    press_paste(h.app, "dictation-overlay");
    EXPECT_TRUE(paste().value().is_null()) << "a press in an overlay";

    press_paste(h.app, "main");
    FacilityReply pasted = paste();
    ASSERT_TRUE(pasted.ok()) << pasted.error();
    ASSERT_NE(pasted.value().find("path"), nullptr) << pasted.answer->json;
    EXPECT_EQ(*pasted.value().find("path")->as_string(), wav.string());
    EXPECT_TRUE(paste().value().is_null()) << "the press was used up";
}

TEST(PastePress, APressIsTakenOnceAndOnlyWhileFresh) {
    using std::chrono::seconds;
    // Both calls take the time as an argument, so no case waits. Starting at 100 s leaves room for
    // a take at 99 s, before the press.
    const auto at = std::chrono::steady_clock::time_point{} + seconds(100);
    struct Case {
        seconds taken_after;
        bool fresh;
    };
    // An age equal to the lifetime is still fresh, one second more is not, and a negative age is
    // refused instead of passing for a very young one.
    for (const Case& c : {Case{seconds(0), true}, Case{media_grants::kPastePressLifetime, true},
                          Case{media_grants::kPastePressLifetime + seconds(1), false}, Case{seconds(-1), false}}) {
        media_grants::PastePresses presses;
        media_grants::record_paste_press(presses, at);
        EXPECT_EQ(media_grants::take_paste_press(presses, at + c.taken_after), c.fresh) << c.taken_after.count();
        // Asked again at the same moment, so in the fresh cases it is the first take, not age,
        // that used the press up.
        EXPECT_FALSE(media_grants::take_paste_press(presses, at + c.taken_after)) << c.taken_after.count();
    }
    media_grants::PastePresses none;
    EXPECT_FALSE(media_grants::take_paste_press(none, at));
}

TEST(PastePress, ThePasteKeyIsControlMetaOrSuperWithV) {
    struct Case {
        unsigned keyval;
        unsigned modifiers;
        bool paste;
    };
    // Extra lock modifiers must not hide the key: Caps Lock turns the keyval into V with no Shift
    // held, and that still pastes. Shift does rule it out, and has to be read from the modifiers:
    // with Caps Lock on as well, the keyval is a plain v again, as in the last case.
    for (const Case& c : {Case{GDK_KEY_v, GDK_CONTROL_MASK, true}, Case{GDK_KEY_v, GDK_CONTROL_MASK | GDK_MOD2_MASK, true},
                          Case{GDK_KEY_v, GDK_META_MASK, true}, Case{GDK_KEY_v, GDK_SUPER_MASK, true},
                          Case{GDK_KEY_v, 0, false}, Case{GDK_KEY_v, GDK_SHIFT_MASK, false},
                          Case{GDK_KEY_c, GDK_CONTROL_MASK, false}, Case{GDK_KEY_V, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
                          Case{GDK_KEY_V, GDK_CONTROL_MASK | GDK_LOCK_MASK, true},
                          Case{GDK_KEY_v, GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_LOCK_MASK, false}}) {
        EXPECT_EQ(platform::is_paste_key(c.keyval, c.modifiers), c.paste) << c.keyval << " " << c.modifiers;
    }
}

}  // namespace
}  // namespace vestral::testing
