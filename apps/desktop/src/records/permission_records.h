/*
 * Two flat result records with the same layout, filled by the permission commands and written out
 * as JSON. They differ in one key: the microphone view reports `granted`, the accessibility view
 * `trusted`, so code that reads one cannot be pointed at the other unchanged.
 */
#pragma once
// Results of the microphone and accessibility permission commands.
#include <string>

#include "json/record.h"

namespace vestral::desktop {

struct MicrophonePermissionView {
    // The flags start out false, so a result that a command leaves unfilled reads as unsupported
    // and not granted.
    bool supported = false;
    std::string platform;
    bool granted = false;
    bool can_request = false;
    bool prompt_dispatched = false;
    std::string message;
    bool operator==(const MicrophonePermissionView&) const = default;

    // No key is optional or omitted, so a false flag or an empty message still appears in the
    // output.
    static constexpr auto json_record = json::record(
        "MicrophonePermissionView", json::lenient, json::field("supported", &MicrophonePermissionView::supported),
        json::field("platform", &MicrophonePermissionView::platform),
        json::field("granted", &MicrophonePermissionView::granted),
        json::field("canRequest", &MicrophonePermissionView::can_request),
        json::field("promptDispatched", &MicrophonePermissionView::prompt_dispatched),
        json::field("message", &MicrophonePermissionView::message));
};

struct AccessibilityPermissionView {
    bool supported = false;
    std::string platform;
    // Counterpart of `granted` in the microphone view, under its own key; merging the two structs
    // would change the JSON.
    bool trusted = false;
    bool can_request = false;
    bool prompt_dispatched = false;
    std::string message;
    bool operator==(const AccessibilityPermissionView&) const = default;

    static constexpr auto json_record = json::record(
        "AccessibilityPermissionView", json::lenient, json::field("supported", &AccessibilityPermissionView::supported),
        json::field("platform", &AccessibilityPermissionView::platform),
        json::field("trusted", &AccessibilityPermissionView::trusted),
        json::field("canRequest", &AccessibilityPermissionView::can_request),
        json::field("promptDispatched", &AccessibilityPermissionView::prompt_dispatched),
        json::field("message", &AccessibilityPermissionView::message));
};

}  // namespace vestral::desktop
