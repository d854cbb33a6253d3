/*
 * Keeps at most one dictation shortcut registered with the desktop's global shortcut facility and
 * broadcasts its presses and releases to the windows. registered_ remembers the trimmed text under
 * mutex_, and the methods also ask the facility, so a shortcut it no longer holds is not reported
 * as registered. Registering a different shortcut first removes the previous one.
 */
#include "dictation/global_shortcut.h"

#include "common/unicode_trim.h"
#include "dictation/dictation_hook.h"
#include "json/record.h"

namespace vestral::dictation {

namespace {

desktop::DictationShortcutStatusView status_view(bool registered, std::optional<std::string> shortcut, std::string message) {
    return {true, registered, std::move(shortcut), kDictationShortcutEvent, std::move(message)};
}

}  // namespace

std::expected<desktop::DictationShortcutStatusView, std::string> DictationShortcutState::register_shortcut(
    platform::WindowShell& shell, const std::string& shortcut) {
    const std::string t(trim_unicode_whitespace(shortcut));
    if (t.empty()) return std::unexpected(std::string("Dictation shortcut cannot be empty."));
    // The limit counts bytes after trimming, not characters: 80 bytes pass and 81 are refused.
    if (t.size() > kMaxShortcutBytes) return std::unexpected(std::string("Dictation shortcut is too long."));
    // Parsed before anything is changed, so an invalid text leaves the current shortcut
    // registered.
    if (auto parsed = shortcuts_.parse(t); !parsed) return std::unexpected("Invalid dictation shortcut: " + parsed.error());
    std::lock_guard lock(mutex_);
    if (registered_) {
        if (*registered_ == t && shortcuts_.is_registered(t)) return status_view(true, t, "Dictation shortcut is already registered.");
        const std::string previous = std::move(*registered_);
        // The record is cleared before the facility is called, so an error from here on leaves no
        // shortcut remembered.
        registered_.reset();
        if (shortcuts_.is_registered(previous)) {
            if (auto r = shortcuts_.unregister(previous); !r) return std::unexpected(r.error());
        }
    }
    auto done = shortcuts_.register_shortcut(t, [&shell, t](bool pressed) {
        const desktop::DictationShortcutEvent event{t, pressed ? desktop::ShortcutKeyState::Pressed : desktop::ShortcutKeyState::Released};
        shell.emit_all(kDictationShortcutEvent, json::to_text(event));
    });
    if (!done) return std::unexpected(done.error());
    registered_ = t;
    return status_view(true, t, "Dictation shortcut registered.");
}

std::expected<desktop::DictationShortcutStatusView, std::string> DictationShortcutState::status() {
    std::optional<std::string> current;
    {
        std::lock_guard lock(mutex_);
        current = registered_;
    }
    // Worked out before the return below moves current away. The facility is asked without the
    // lock, on the copy taken above.
    const bool registered = current && shortcuts_.is_registered(*current);
    return status_view(registered, std::move(current),
                       registered ? "Dictation shortcut is registered." : "No dictation shortcut is registered.");
}

std::expected<desktop::DictationShortcutStatusView, std::string> DictationShortcutState::unregister() {
    std::lock_guard lock(mutex_);
    // Taking the value out empties the record at once, and a second call finds nothing to remove
    // and still succeeds.
    std::optional<std::string> current = std::exchange(registered_, std::nullopt);
    if (current && shortcuts_.is_registered(*current)) {
        if (auto r = shortcuts_.unregister(*current); !r) return std::unexpected(r.error());
    }
    return status_view(false, std::nullopt, "Dictation shortcut unregistered.");
}

}  // namespace vestral::dictation
