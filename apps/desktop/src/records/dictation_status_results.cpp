#include "records/dictation_status_results.h"

#include <utility>

namespace vestral::desktop {

ShortcutRecordingStatus shortcut_recording_armed() { return {true, "Recording dictation shortcut."}; }

ShortcutRecordingStatus shortcut_recording_hook_failed() { return {false, std::string(kKeyboardHookFailed)}; }

DictationHotkeyStatus dictation_hotkey_active(std::string shortcut) {
    return {true, true, std::move(shortcut), "Dictation hotkey is active."};
}

DictationHotkeyStatus dictation_hotkey_hook_failed(std::string shortcut) {
    return {true, false, std::move(shortcut), std::string(kKeyboardHookFailed)};
}

DictationHotkeyStatus dictation_hotkey_unparsable(std::string shortcut) {
    std::string message = "Could not parse dictation shortcut '" + shortcut + "'.";
    return {true, false, std::move(shortcut), std::move(message)};
}

DictationHotkeyStatus dictation_hotkey_disabled() { return {true, false, std::nullopt, "Dictation hotkey is disabled."}; }

// The labels name the capture path the application was built around.
SystemAudioStatus system_audio_status() {
    return {true, "System audio (Windows smoke)",
            "Windows WASAPI all-system loopback smoke path is available. Call process_loopback_support() to probe per-process "
            "capture separately.",
            "windows"};
}

}  // namespace vestral::desktop
