#pragma once
// Payloads of the capture events and of the shortcut-recording event, with the rules that
// name held modifiers and recognise function keys.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace vestral::desktop {

// vestral://microphone-audio/error and vestral://system-audio/error
struct CaptureErrorPayload {
    std::string code;
    std::string message;
    std::string diagnostic;

    using T = CaptureErrorPayload;
    static constexpr auto json_record = json::record("CaptureErrorPayload", json::lenient, json::field("code", &T::code),
                                                     json::field("message", &T::message), json::field("diagnostic", &T::diagnostic));
};

// …/stopped of both captures
struct CaptureStoppedPayload {
    std::string reason;

    static constexpr auto json_record =
        json::record("CaptureStoppedPayload", json::lenient, json::field("reason", &CaptureStoppedPayload::reason));
};

inline constexpr std::string_view kStoppedByUser = "Stopped by user";
inline constexpr std::string_view kCaptureBackendFailed = "Capture backend failed";

// …/diagnostic of both captures
struct CaptureDiagnosticPayload {
    std::string message;

    static constexpr auto json_record =
        json::record("CaptureDiagnosticPayload", json::lenient, json::field("message", &CaptureDiagnosticPayload::message));
};

// dictation://shortcut-record
struct ShortcutRecordPayload {
    std::vector<std::string> mods;  // Command, Control, Alt, Shift order
    std::optional<std::string> key;
    bool done = false;
    bool cancelled = false;
    bool operator==(const ShortcutRecordPayload&) const = default;

    using T = ShortcutRecordPayload;
    static constexpr auto json_record =
        json::record("ShortcutRecordPayload", json::lenient, json::field("mods", &T::mods), json::field("key", &T::key),
                     json::field("done", &T::done), json::field("cancelled", &T::cancelled));
};

enum class Modifier : std::uint8_t { Command, Control, Alt, Shift };

// Which keys of one modifier are known to be down; `unknown_side` is a press whose side the
// keyboard did not tell.
struct ModifierKeys {
    bool left = false;
    bool right = false;
    bool unknown_side = false;
    bool held() const { return left || right || unknown_side; }
};

// Indexed by Modifier.
using HeldModifiers = std::array<ModifierKeys, 4>;

// "LControl" when only the left key is known down, "RControl" for the right, else "Control".
std::string modifier_name(Modifier modifier, const ModifierKeys& keys);
// The names of the held modifiers in the order Command, Control, Alt, Shift.
std::vector<std::string> held_modifier_names(const HeldModifiers& held);
// "F1" … "F24"; the number tolerates one leading plus sign and leading zeros.
bool is_function_key_name(std::string_view name);

// The four updates of a recording.
ShortcutRecordPayload shortcut_record_progress(const HeldModifiers& held);
ShortcutRecordPayload shortcut_record_completed(const HeldModifiers& held, std::string key);
ShortcutRecordPayload shortcut_record_modifier_only(const HeldModifiers& held_before_release);
ShortcutRecordPayload shortcut_record_cancelled();

}  // namespace vestral::desktop
