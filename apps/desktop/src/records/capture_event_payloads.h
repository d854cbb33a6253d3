#pragma once
// Payloads of the capture events and of the shortcut-recording event, with the rule that
// recognises function keys.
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

// "F1" … "F24"; the number tolerates one leading plus sign and leading zeros.
bool is_function_key_name(std::string_view name);

}  // namespace vestral::desktop
