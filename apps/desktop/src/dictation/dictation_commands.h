#pragma once
// The dictation commands: the hotkey, shortcut recording and text insertion. Events go to every
// window through the shell.
#include <expected>
#include <optional>
#include <string>

#include "dictation/dictation_desktop.h"
#include "platform/window_shell.h"
#include "records/dictation_records.h"
#include "records/dictation_status_results.h"
#include "records/permission_records.h"

namespace vestral::dictation {

desktop::DictationHotkeyStatus dictation_hotkey_register(platform::WindowShell& shell, DictationDesktop& dictation,
                                                         const std::string& shortcut);
desktop::DictationHotkeyStatus dictation_hotkey_unregister(DictationDesktop& dictation);
desktop::ShortcutRecordingStatus dictation_shortcut_record_start(platform::WindowShell& shell, DictationDesktop& dictation);
void dictation_shortcut_record_cancel(DictationDesktop& dictation);

// Typing into another application is the main window's alone: it runs the dictation, while the
// bubble only shows it, and a page that may type may type anything into the focused application.
bool may_insert_text(std::string_view window_label);
inline constexpr char kInsertForbidden[] = "forbidden_window: dictation text insertion is available only to the main window.";

std::expected<desktop::DictationInsertResult, std::string> dictation_insert_text(
    std::string_view window_label, DictationDesktop& dictation, const std::string& text,
    std::optional<desktop::DictationPasteMode> paste, std::optional<desktop::DictationClipboardMode> clipboard);
std::expected<desktop::DictationLiveInsertResult, std::string> dictation_live_insert(std::string_view window_label,
                                                                                     DictationDesktop& dictation,
                                                                                     std::uint32_t delete_count,
                                                                                     const std::string& text);
std::expected<desktop::DictationAutoSendResult, std::string> dictation_auto_send(std::string_view window_label,
                                                                                 DictationDesktop& dictation,
                                                                                 desktop::DictationAutoSendMode mode);

// Typing into other applications needs no permission here.
desktop::AccessibilityPermissionView accessibility_permission_report();

}  // namespace vestral::dictation
