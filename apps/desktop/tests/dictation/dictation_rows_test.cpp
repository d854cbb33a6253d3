// The dictation commands through the dispatcher: who may type into other applications, the
// events the hotkey and the recorder send to the windows, and the overlay commands' answers.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../dispatch/invoke_harness.h"
#include "dictation/dictation_desktop.h"
#include "locked_shell.h"
#include "dictation/shortcut_vocabulary.h"
#include "platform/fake/memory_clipboard.h"
#include "platform/fake/recording_key_injector.h"
#include "platform/fake/scripted_keyboard.h"
#include "test_support.h"

namespace vestral::dictation {
namespace {

using testing::LockedShell;

// Sends commands through handle_invoke to an app whose dictation state sits on a fake keyboard,
// key injector and clipboard. The app's state takes ownership of the fakes, so the raw pointers
// kept here are good only as long as that state lives.
class DictationRows : public ::testing::Test {
protected:
    DictationRows() {
        auto keyboard = std::make_unique<platform::ScriptedKeyboard>();
        auto keys = std::make_unique<platform::RecordingKeyInjector>();
        // The addresses must be read before the moves below empty the unique_ptrs. The locals hide
        // the members of the same name, hence this->.
        this->keyboard = keyboard.get();
        this->keys = keys.get();
        app.states().manage<DictationDesktop>("dictation", std::move(keyboard), std::move(keys), std::make_unique<platform::MemoryClipboard>(),
                                              ptt, latch);
    }
    // Runs one command and flattens its answer into a string, "ok " or "err " followed by the
    // JSON, so a command without a result reads "ok null". A command that nobody takes, or that
    // gives no answer in ten seconds, reads "(no answer)".
    std::string answer(const std::string& command, const std::string& args, const std::string& window = "main") {
        auto inv = harness_make(command, args, window);
        auto out = call(std::move(inv));
        if (!out.taken || !out.answer) return "(no answer)";
        return (out.answer->ok ? "ok " : "err ") + out.answer->json;
    }

    vestral::testing::TempDir home;
    vestral::testing::ScopedEnv env{"VESTRAL_HOME", home.path().string()};
    LockedShell shell;
    desktop::App app{shell, {"vestral-desktop"}};
    std::atomic<bool> ptt{true};
    std::atomic<bool> latch{false};
    platform::ScriptedKeyboard* keyboard = nullptr;
    platform::RecordingKeyInjector* keys = nullptr;

private:
    dispatch::Invoke harness_make(const std::string& command, const std::string& args, const std::string& window) {
        dispatch::Invoke inv;
        inv.command = command;
        inv.payload = json::parse(args).value();
        inv.window_label = window;
        inv.app = &app;
        return inv;
    }
    vestral::testing::Outcome call(dispatch::Invoke inv) {
        // The responder shares ownership of the promise, so an answer that comes after the wait
        // has given up still finds it alive.
        auto promise = std::make_shared<std::promise<dispatch::Answer>>();
        auto future = promise->get_future();
        inv.responder = dispatch::Responder([promise](dispatch::Answer a) { promise->set_value(std::move(a)); });
        vestral::testing::Outcome out;
        out.taken = dispatch::handle_invoke(std::move(inv));
        // A command that was not taken is not waited for. get() is called only on a ready future,
        // as it would otherwise block beyond the ten seconds.
        if (out.taken && future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) out.answer = future.get();
        return out;
    }
};

TEST_F(DictationRows, OnlyTheMainWindowTypesIntoOtherApplications) {
    const std::string forbidden = R"(err "forbidden_window: dictation text insertion is available only to the main window.")";
    const std::pair<const char*, const char*> commands[] = {
        {"dictation_insert_text", R"({"text":"hi"})"},
        {"dictation_live_insert", R"({"deleteGraphemes":1,"text":"x"})"},
        {"dictation_auto_send", R"({"mode":"enter"})"},
    };
    // Three commands from three other windows make nine refusals, and each command then succeeds
    // once from the main window.
    for (auto [command, args] : commands) {
        for (const char* window : {"live-overlay", "dictation-overlay", "settings-popup"}) {
            EXPECT_EQ(answer(command, args, window), forbidden) << command << " from " << window;
        }
        EXPECT_EQ(answer(command, args, "main").substr(0, 2), "ok") << command;
    }
    // The counter is read under the injector's own mutex. A refused call that had still sent keys
    // would raise it above 4.
    std::lock_guard lock(keys->mutex);
    // Only the main window sent: a batch for the text, two for delete-then-type, one for Enter.
    EXPECT_EQ(keys->batches, 1 + 2 + 1);
}

TEST_F(DictationRows, InsertAnswersAndArgumentErrors) {
    // Turning paste off is a success with status "skipped", and the one byte of "a" is still
    // reported in textBytes.
    EXPECT_EQ(answer("dictation_insert_text", R"({"text":"a","paste":"none"})"),
              R"(ok {"status":"skipped","method":null,"inserted":false,"pasteDispatched":false,"accessibilityTrusted":false,)"
              R"("textBytes":1,"message":"Insert is off; the dictated text was not inserted.","diagnostic":null})");
    // A text of nothing but spaces counts as empty.
    EXPECT_EQ(answer("dictation_insert_text", R"({"text":"  "})"), R"(err "Dictation text is empty; nothing was inserted.")");
    // The live insert accepts an empty text, since this call only deletes.
    EXPECT_EQ(answer("dictation_live_insert", R"({"deleteGraphemes":3,"text":""})"), R"(ok {"applied":true})");
    // A known mode that does not apply on this platform is answered as ok with applied false,
    // while the unknown mode below is an error.
    EXPECT_EQ(answer("dictation_auto_send", R"({"mode":"cmd-enter"})"),
              R"(ok {"applied":false,"message":"Cmd+Enter is not available on Windows."})");
    // Only the first four characters are compared, which leaves the wording of the error open.
    EXPECT_EQ(answer("dictation_auto_send", R"({"mode":"shift-enter"})").substr(0, 4), "err ");
}

TEST_F(DictationRows, HotkeyAndRecorderEmitToEveryWindow) {
    // The shortcut is echoed with its spaces, and the events below carry the same untrimmed text,
    // so a window can match them against what it sent.
    EXPECT_EQ(answer("dictation_hotkey_register", R"({"shortcut":" Ctrl+A "})"),
              R"(ok {"supported":true,"registered":true,"shortcut":" Ctrl+A ","message":"Dictation hotkey is active."})");
    keyboard->down(vk::LControl);
    keyboard->tap(0x41);
    keyboard->up(vk::LControl);
    auto events = shell.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "vestral://dictation/shortcut");
    EXPECT_EQ(events[0].payload, R"({"shortcut":" Ctrl+A ","state":"pressed"})");
    EXPECT_EQ(events[1].payload, R"({"shortcut":" Ctrl+A ","state":"released"})");
    EXPECT_EQ(answer("dictation_shortcut_record_start", "{}"), R"(ok {"active":true,"message":"Recording dictation shortcut."})");
    keyboard->tap(0x78);
    // The shell keeps earlier events: the hotkey's two stay at 0 and 1, and the recorder's lands
    // at 2.
    events = shell.wait_for(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].event, "dictation://shortcut-record");
    EXPECT_EQ(events[2].payload, R"({"mods":[],"key":"F9","done":true,"cancelled":false})");
    // F9 has already ended the recording; cancelling afterwards is still no error.
    EXPECT_EQ(answer("dictation_shortcut_record_cancel", "{}"), "ok null");
    EXPECT_EQ(answer("dictation_hotkey_unregister", "{}"),
              R"(ok {"supported":true,"registered":false,"shortcut":null,"message":"Dictation hotkey is disabled."})");
}

TEST_F(DictationRows, PermissionAndOverlayAnswers) {
    const std::string report = R"(ok {"supported":false,"platform":"windows","trusted":false,"canRequest":false,)"
                               R"("promptDispatched":false,"message":"Accessibility permission is not required on Windows."})";
    // Asking for the permission gives the same report as reading its status, with promptDispatched
    // false in both.
    EXPECT_EQ(answer("accessibility_permission_request", "{}"), report);
    EXPECT_EQ(answer("accessibility_permission_status", "{}"), report);
    const std::pair<const char*, const char*> overlays[] = {
        {"dictation_overlay_set_visible", R"({"visible":true,"width":1000})"},
        {"live_overlay_set_visible", R"({"visible":false})"},
        {"live_overlay_resize", R"({"height":300})"},
        {"live_overlay_begin_drag", "{}"},
        {"live_overlay_refresh_chrome", "{}"},
    };
    // Each command runs twice, first with the windows present and then with none. The list is put
    // back at the end so that the next command starts with all three.
    for (auto [command, args] : overlays) {
        EXPECT_EQ(answer(command, args), "ok null") << command;
        shell.windows.clear();  // a missing window is no error either
        EXPECT_EQ(answer(command, args), "ok null") << command;
        shell.windows = {"main", "live-overlay", "dictation-overlay"};
    }
}

}  // namespace
}  // namespace vestral::dictation
