/*
 * Connects the dictation commands to the hotkey hook and to text insertion, both held by
 * DictationDesktop. Registering and recording pass the hook a callback that turns its events into
 * JSON and broadcasts them to the windows through the shell. The three insertion commands first
 * test the calling window's label and then return whatever the insertion object reports.
 */
#include "dictation/dictation_commands.h"

#include "json/record.h"

namespace vestral::dictation {

desktop::DictationHotkeyStatus dictation_hotkey_register(platform::WindowShell& shell, DictationDesktop& dictation,
                                                         const std::string& shortcut) {
    // The shell is captured by reference and the hook keeps the callback, so the shell must
    // outlive the hook's use of it. The shortcut text is copied, because the caller's string may
    // be gone when a key is pressed.
    return dictation.hook.register_hotkey(shortcut, [&shell, shortcut](bool pressed) {
        const desktop::DictationShortcutEvent event{
            shortcut, pressed ? desktop::ShortcutKeyState::Pressed : desktop::ShortcutKeyState::Released};
        shell.emit_all(kDictationShortcutEvent, json::to_text(event));
    });
}

desktop::DictationHotkeyStatus dictation_hotkey_unregister(DictationDesktop& dictation) { return dictation.hook.unregister_hotkey(); }

desktop::ShortcutRecordingStatus dictation_shortcut_record_start(platform::WindowShell& shell, DictationDesktop& dictation) {
    return dictation.hook.record_start(
        [&shell](const desktop::ShortcutRecordPayload& event) { shell.emit_all(kShortcutRecordEvent, json::to_text(event)); });
}

void dictation_shortcut_record_cancel(DictationDesktop& dictation) { dictation.hook.record_cancel(); }

bool may_insert_text(std::string_view window_label) { return window_label == "main"; }

std::expected<desktop::DictationInsertResult, std::string> dictation_insert_text(
    std::string_view window_label, DictationDesktop& dictation, const std::string& text,
    std::optional<desktop::DictationPasteMode> paste, std::optional<desktop::DictationClipboardMode> clipboard) {
    // Tested before the insertion object is touched, so a refused window causes no typing and no
    // clipboard change. The other two insertion commands begin with the same test.
    if (!may_insert_text(window_label)) return std::unexpected(std::string(kInsertForbidden));
    return dictation.insertion.insert_text(text, paste, clipboard);
}

std::expected<desktop::DictationLiveInsertResult, std::string> dictation_live_insert(std::string_view window_label,
                                                                                     DictationDesktop& dictation,
                                                                                     std::uint32_t delete_count,
                                                                                     const std::string& text) {
    if (!may_insert_text(window_label)) return std::unexpected(std::string(kInsertForbidden));
    return dictation.insertion.live_insert(delete_count, text);
}

std::expected<desktop::DictationAutoSendResult, std::string> dictation_auto_send(std::string_view window_label,
                                                                                 DictationDesktop& dictation,
                                                                                 desktop::DictationAutoSendMode mode) {
    if (!may_insert_text(window_label)) return std::unexpected(std::string(kInsertForbidden));
    return dictation.insertion.auto_send(mode);
}

desktop::AccessibilityPermissionView accessibility_permission_report() {
    return {false, "windows", false, false, false, "Accessibility permission is not required on Windows."};
}

}  // namespace vestral::dictation
