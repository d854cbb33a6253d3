/*
 * Builds the hotkey, recording and system-audio results with their fixed texts. The structs are
 * filled by position, so the values have to follow the member order in the header; swapping two
 * bools or two strings would still compile.
 */
#include "records/dictation_status_results.h"

#include <utility>

namespace vestral::desktop {

ShortcutRecordingStatus shortcut_recording_armed() { return {true, "Recording dictation shortcut."}; }

// The message constant is a string_view, which converts to std::string only explicitly.
ShortcutRecordingStatus shortcut_recording_hook_failed() { return {false, std::string(kKeyboardHookFailed)}; }

// The first value is supported, the second registered; this is the only hotkey result with
// registered set.
DictationHotkeyStatus dictation_hotkey_active(std::string shortcut) {
    return {true, true, std::move(shortcut), "Dictation hotkey is active."};
}

DictationHotkeyStatus dictation_hotkey_hook_failed(std::string shortcut) {
    return {true, false, std::move(shortcut), std::string(kKeyboardHookFailed)};
}

DictationHotkeyStatus dictation_hotkey_unparsable(std::string shortcut) {
    // The message has to be built before the shortcut is moved into the result: the braces are
    // evaluated from left to right, so a later use would read a moved-from string. A shortcut of
    // Ctrl+ gives a message ending in 'Ctrl+'.
    std::string message = "Could not parse dictation shortcut '" + shortcut + "'.";
    return {true, false, std::move(shortcut), std::move(message)};
}

// The absent shortcut sets this apart from the two failure results, which still carry the one that
// was asked for.
DictationHotkeyStatus dictation_hotkey_disabled() { return {true, false, std::nullopt, "Dictation hotkey is disabled."}; }

// All system audio is the monitor of the default output; there is no per-process capture.
SystemAudioStatus system_audio_status() {
    return {true, "System audio (PulseAudio monitor)",
            "Captures everything the default output device plays, through its PulseAudio monitor source. Per-process capture is "
            "not available.",
            "linux"};
}

}  // namespace vestral::desktop
