/*
 * Checks the exact JSON text written for the shortcut recording, dictation hotkey and system audio
 * results. Each result is built by a plain function call and compared as a whole string, so key
 * order and message wording count.
 */
#include "records/dictation_status_results.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

TEST(DictationStatusResults, Written) {
    EXPECT_EQ(json::to_text(shortcut_recording_armed()), R"({"active":true,"message":"Recording dictation shortcut."})");
    EXPECT_EQ(json::to_text(shortcut_recording_hook_failed()),
              R"({"active":false,"message":"Could not install the Windows keyboard hook for the dictation hotkey."})");
    EXPECT_EQ(json::to_text(dictation_hotkey_active("LControl+LCommand")),
              R"({"supported":true,"registered":true,"shortcut":"LControl+LCommand","message":"Dictation hotkey is active."})");
    EXPECT_EQ(json::to_text(dictation_hotkey_unparsable("Ctrl+Nope")),
              R"({"supported":true,"registered":false,"shortcut":"Ctrl+Nope","message":"Could not parse dictation shortcut 'Ctrl+Nope'."})");
    // With no shortcut to show, the key is still written, as null, so a reader can rely on its
    // presence.
    EXPECT_EQ(json::to_text(dictation_hotkey_disabled()),
              R"({"supported":true,"registered":false,"shortcut":null,"message":"Dictation hotkey is disabled."})");
    // The x delimiter is needed because the label contains a parenthesis followed by a quote,
    // which would end a plain raw string early.
    EXPECT_EQ(json::to_text(system_audio_status()),
              R"x({"supported":true,"label":"System audio (PulseAudio monitor)","detail":"Captures everything the default output )x"
              R"x(device plays, through its PulseAudio monitor source. Per-process capture is not available.","platform":"linux"})x");
}

}  // namespace
}  // namespace vestral::desktop
