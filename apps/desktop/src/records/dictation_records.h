/*
 * Shapes the outcome of inserting dictated text, sending it and registering the shortcut as JSON
 * records. The option enumerations are decoded from the arguments by string tables built like
 * those in desktop_enums.h, which also supplies the insertion method and the key state. The status
 * and success flags of the results start out as unsuccessful, so a result that is returned early
 * does not claim success.
 */
#pragma once
// Results of the dictation commands and the option enumerations of their arguments.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"
#include "records/desktop_enums.h"

namespace vestral::desktop {

// The zero value is Inserted, so value-initialising the enum alone would claim success;
// DictationInsertResult therefore needs its explicit Failed.
enum class DictationInsertStatus : std::uint8_t {
    Inserted,
    // Has its own string, and the result has its own pasteDispatched flag, so a caller can tell a
    // paste that was sent off from text reported as inserted.
    PasteDispatched,
    Skipped,
    AccessibilityRequired,
    Unsupported,
    Failed
};
constexpr auto json_variants(DictationInsertStatus) {
    return std::array<json::Variant<DictationInsertStatus>, 6>{
        {{"inserted", DictationInsertStatus::Inserted},
         {"paste_dispatched", DictationInsertStatus::PasteDispatched},
         {"skipped", DictationInsertStatus::Skipped},
         {"accessibility_required", DictationInsertStatus::AccessibilityRequired},
         {"unsupported", DictationInsertStatus::Unsupported},
         {"failed", DictationInsertStatus::Failed}}};
}

// `paste` and `clipboard` of `dictation_insert_text`.
enum class DictationPasteMode : std::uint8_t { Direct, Clipboard, None };
// The word clipboard belongs to two options: here it names a way of pasting, while
// DictationClipboardMode chooses between copy and ignore.
constexpr auto json_variants(DictationPasteMode) {
    return std::array<json::Variant<DictationPasteMode>, 3>{{{"direct", DictationPasteMode::Direct},
                                                             {"clipboard", DictationPasteMode::Clipboard},
                                                             {"none", DictationPasteMode::None}}};
}

// Decoded apart from the paste mode, so all six combinations can be expressed, such as paste none
// with clipboard copy.
enum class DictationClipboardMode : std::uint8_t { Ignore, Copy };
constexpr auto json_variants(DictationClipboardMode) {
    return std::array<json::Variant<DictationClipboardMode>, 2>{
        {{"ignore", DictationClipboardMode::Ignore}, {"copy", DictationClipboardMode::Copy}}};
}

// `dictation_insert_text`; `textBytes` is the text's length in UTF-8 bytes.
struct DictationInsertResult {
    DictationInsertStatus status = DictationInsertStatus::Failed;
    // Stays empty until a method is set. The table does not mark it omit_if_absent, in contrast to
    // completedAtMs of the stored texts.
    std::optional<DictationInsertionMethod> method;
    // The flags inserted and pasteDispatched are members of their own beside status, and nothing
    // in this record ties them together, so code that sets a status has to set the flags to match.
    bool inserted = false;
    bool paste_dispatched = false;
    bool accessibility_trusted = false;
    // Not a character count: the word für has three letters and gives 4.
    std::uint64_t text_bytes = 0;
    std::string message;
    std::optional<std::string> diagnostic;
    // Includes message and diagnostic, so two results with the same status but different wording
    // are unequal.
    bool operator==(const DictationInsertResult&) const = default;

    static constexpr auto json_record = json::record(
        "DictationInsertResult", json::lenient, json::field("status", &DictationInsertResult::status),
        json::field("method", &DictationInsertResult::method), json::field("inserted", &DictationInsertResult::inserted),
        json::field("pasteDispatched", &DictationInsertResult::paste_dispatched),
        json::field("accessibilityTrusted", &DictationInsertResult::accessibility_trusted),
        json::field("textBytes", &DictationInsertResult::text_bytes),
        json::field("message", &DictationInsertResult::message),
        json::field("diagnostic", &DictationInsertResult::diagnostic));
};

// `dictation_auto_send`.
struct DictationAutoSendResult {
    bool applied = false;
    std::string message;
    bool operator==(const DictationAutoSendResult&) const = default;

    static constexpr auto json_record =
        json::record("DictationAutoSendResult", json::lenient, json::field("applied", &DictationAutoSendResult::applied),
                     json::field("message", &DictationAutoSendResult::message));
};

// `dictation_live_insert`.
struct DictationLiveInsertResult {
    // There is no message beside it, so false tells that nothing was applied but not why.
    bool applied = false;
    bool operator==(const DictationLiveInsertResult&) const = default;

    static constexpr auto json_record = json::record("DictationLiveInsertResult", json::lenient,
                                                     json::field("applied", &DictationLiveInsertResult::applied));
};

// vestral://dictation/shortcut, from the keyboard hook and from the global shortcut alike.
struct DictationShortcutEvent {
    std::string shortcut;
    // Press and release arrive with the same shortcut text, and only this member tells them apart.
    ShortcutKeyState state = ShortcutKeyState::Pressed;
    bool operator==(const DictationShortcutEvent&) const = default;

    static constexpr auto json_record =
        json::record("DictationShortcutEvent", json::lenient, json::field("shortcut", &DictationShortcutEvent::shortcut),
                     json::field("state", &DictationShortcutEvent::state));
};

// `dictation_shortcut_status`, `dictation_shortcut_register` and `dictation_shortcut_unregister`.
struct DictationShortcutStatusView {
    bool supported = false;
    bool registered = false;
    // An empty optional means that there is no shortcut to report, which is distinct from an empty
    // string.
    std::optional<std::string> shortcut;
    std::string event_name;
    std::string message;
    bool operator==(const DictationShortcutStatusView&) const = default;

    static constexpr auto json_record = json::record(
        "DictationShortcutStatusView", json::lenient, json::field("supported", &DictationShortcutStatusView::supported),
        json::field("registered", &DictationShortcutStatusView::registered),
        json::field("shortcut", &DictationShortcutStatusView::shortcut),
        json::field("eventName", &DictationShortcutStatusView::event_name),
        json::field("message", &DictationShortcutStatusView::message));
};

}  // namespace vestral::desktop
