/*
 * Declares three status records and the functions that fill them, so that callers pick an outcome
 * by name and do not word messages themselves. The hotkey functions take the shortcut by value and
 * move it into the result, so a caller that no longer needs its string can hand it over with
 * std::move.
 */
#pragma once
// Results of shortcut recording, the dictation hotkey and the system-audio status, with their
// fixed messages.
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace vestral::desktop {

struct ShortcutRecordingStatus {
    // True from the armed result and false when the hook failed; the message goes with it.
    bool active = false;
    std::string message;

    static constexpr auto json_record =
        json::record("ShortcutRecordingStatus", json::lenient, json::field("active", &ShortcutRecordingStatus::active),
                     json::field("message", &ShortcutRecordingStatus::message));
};

struct DictationHotkeyStatus {
    // The hotkey functions set this to true even on failure; whether the hotkey is in place is
    // told by registered.
    bool supported = true;
    bool registered = false;
    // Set for the active hotkey and for both failures, empty for the disabled one.
    std::optional<std::string> shortcut;
    std::string message;

    using T = DictationHotkeyStatus;
    static constexpr auto json_record =
        json::record("DictationHotkeyStatus", json::lenient, json::field("supported", &T::supported),
                     json::field("registered", &T::registered), json::field("shortcut", &T::shortcut),
                     json::field("message", &T::message));
};

struct SystemAudioStatus {
    bool supported = true;
    // Label, detail and platform are adjacent strings filled by position, so reordering them here
    // would mix up the texts without a compile error.
    std::string label;
    std::string detail;
    std::string platform;

    using T = SystemAudioStatus;
    static constexpr auto json_record =
        json::record("SystemAudioStatus", json::lenient, json::field("supported", &T::supported), json::field("label", &T::label),
                     json::field("detail", &T::detail), json::field("platform", &T::platform));
};

// Shared by shortcut recording and the hotkey, so both report a failed hook in the same words.
inline constexpr std::string_view kKeyboardHookFailed = "Could not install the Windows keyboard hook for the dictation hotkey.";

ShortcutRecordingStatus shortcut_recording_armed();
ShortcutRecordingStatus shortcut_recording_hook_failed();

DictationHotkeyStatus dictation_hotkey_active(std::string shortcut);
DictationHotkeyStatus dictation_hotkey_hook_failed(std::string shortcut);
DictationHotkeyStatus dictation_hotkey_unparsable(std::string shortcut);
DictationHotkeyStatus dictation_hotkey_disabled();

SystemAudioStatus system_audio_status();

}  // namespace vestral::desktop
