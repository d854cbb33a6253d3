#pragma once
// Dictation through the desktop's global shortcuts instead of the keyboard listener: one
// registered shortcut raises the same vestral://dictation/shortcut events. Independent of the
// hotkey hook; both may be registered at once.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/global_shortcuts.h"
#include "platform/window_shell.h"
#include "records/dictation_records.h"

namespace vestral::dictation {

inline constexpr std::size_t kMaxShortcutBytes = 80;

class DictationShortcutState {
public:
    explicit DictationShortcutState(std::unique_ptr<platform::GlobalShortcuts> shortcuts)
        : owned_(std::move(shortcuts)), shortcuts_(*owned_) {}

    std::expected<desktop::DictationShortcutStatusView, std::string> register_shortcut(platform::WindowShell& shell,
                                                                                       const std::string& shortcut);
    std::expected<desktop::DictationShortcutStatusView, std::string> status();
    std::expected<desktop::DictationShortcutStatusView, std::string> unregister();

private:
    std::unique_ptr<platform::GlobalShortcuts> owned_;
    platform::GlobalShortcuts& shortcuts_;
    std::mutex mutex_;  // held across the facility calls of register and unregister
    std::optional<std::string> registered_;
};

}  // namespace vestral::dictation
