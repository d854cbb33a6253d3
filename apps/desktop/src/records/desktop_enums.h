/*
 * Gives the enumerations declared here an overload of json_variants each, which pairs the members
 * with their strings; the unnamed parameter only selects the overload by type. Enums and overloads
 * share one namespace, so an unqualified call can find them by argument-dependent lookup. The
 * strings are the exchanged form: an enumerator can be renamed without touching documents, but a
 * changed string no longer matches what was written before. The aliases of the config types get no
 * table here.
 */
#pragma once
// Closed string enumerations of the desktop's documents, arguments, results and events. Each
// member is written as its string and read from the string or from a one-key object whose value
// is null. The preference choices live with the engine's configuration and are named here too.
#include <array>
#include <cstdint>

#include "config/engine_config.h"
#include "json/record.h"

namespace vestral::desktop {

// Local is the zero value, so a value-initialised role is Local.
enum class RemoteComputeRole : std::uint8_t { Local, Server, Client };
enum class RemoteClientStatus : std::uint8_t { Idle, Pairing, Connected, Error };
// Unknown has its own string and must stay apart from Disabled; a bool could not carry the three
// states.
enum class MaintenanceConsent : std::uint8_t { Unknown, Disabled, Enabled };
enum class TimelineQuality : std::uint8_t { NativeReliable, ForcedAligned, NativeApproximate };
enum class DictationAutoSendMode : std::uint8_t { Off, Enter, CmdEnter, CtrlEnter };

using ThemePreference = config::Theme;
using config::HistoryRetention;
using config::IdleUnload;
using config::UiDensity;
using config::VoiceIdEmbedder;
using config::VoiceIdSegmenter;

// Written only: nothing in the desktop reads these back.
enum class DictationInsertionMethod : std::uint8_t { SyntheticTyping, ClipboardPaste, AccessibilitySelectedText };
enum class HistoryEntryKind : std::uint8_t { File, Live };
enum class RecordingProvenance : std::uint8_t { Recorded, UserInitiated };
enum class ShortcutKeyState : std::uint8_t { Pressed, Released };

// The array size is spelled out, so a new enumerator needs both an entry and a larger count. One
// entry too many does not compile, but a forgotten enumerator does, and that value then has no
// string. The same holds for the tables below.
constexpr auto json_variants(RemoteComputeRole) {
    return std::array<json::Variant<RemoteComputeRole>, 3>{
        {{"local", RemoteComputeRole::Local}, {"server", RemoteComputeRole::Server}, {"client", RemoteComputeRole::Client}}};
}
constexpr auto json_variants(RemoteClientStatus) {
    return std::array<json::Variant<RemoteClientStatus>, 4>{{{"idle", RemoteClientStatus::Idle},
                                                             {"pairing", RemoteClientStatus::Pairing},
                                                             {"connected", RemoteClientStatus::Connected},
                                                             {"error", RemoteClientStatus::Error}}};
}
constexpr auto json_variants(MaintenanceConsent) {
    return std::array<json::Variant<MaintenanceConsent>, 3>{{{"unknown", MaintenanceConsent::Unknown},
                                                             {"disabled", MaintenanceConsent::Disabled},
                                                             {"enabled", MaintenanceConsent::Enabled}}};
}
// TimedStorePreflightRequest carries its timeline quality as a plain string, so these spellings
// are not enforced when that request is decoded.
constexpr auto json_variants(TimelineQuality) {
    return std::array<json::Variant<TimelineQuality>, 3>{{{"native_reliable", TimelineQuality::NativeReliable},
                                                          {"forced_aligned", TimelineQuality::ForcedAligned},
                                                          {"native_approximate", TimelineQuality::NativeApproximate}}};
}
// The two-word strings here use hyphens, while the other tables use underscores. The spelling is
// part of the format, so the two styles cannot be unified without breaking existing values.
constexpr auto json_variants(DictationAutoSendMode) {
    return std::array<json::Variant<DictationAutoSendMode>, 4>{{{"off", DictationAutoSendMode::Off},
                                                                {"enter", DictationAutoSendMode::Enter},
                                                                {"cmd-enter", DictationAutoSendMode::CmdEnter},
                                                                {"ctrl-enter", DictationAutoSendMode::CtrlEnter}}};
}
// DictationInsertResult reports one of these in its optional method.
constexpr auto json_variants(DictationInsertionMethod) {
    return std::array<json::Variant<DictationInsertionMethod>, 3>{
        {{"synthetic_typing", DictationInsertionMethod::SyntheticTyping},
         {"clipboard_paste", DictationInsertionMethod::ClipboardPaste},
         {"accessibility_selected_text", DictationInsertionMethod::AccessibilitySelectedText}}};
}
constexpr auto json_variants(HistoryEntryKind) {
    return std::array<json::Variant<HistoryEntryKind>, 2>{{{"file", HistoryEntryKind::File}, {"live", HistoryEntryKind::Live}}};
}
constexpr auto json_variants(RecordingProvenance) {
    return std::array<json::Variant<RecordingProvenance>, 2>{
        {{"recorded", RecordingProvenance::Recorded}, {"user_initiated", RecordingProvenance::UserInitiated}}};
}
// DictationShortcutEvent carries this state, so these two words are what a listener sees for a key
// going down and up.
constexpr auto json_variants(ShortcutKeyState) {
    return std::array<json::Variant<ShortcutKeyState>, 2>{
        {{"pressed", ShortcutKeyState::Pressed}, {"released", ShortcutKeyState::Released}}};
}

}  // namespace vestral::desktop
