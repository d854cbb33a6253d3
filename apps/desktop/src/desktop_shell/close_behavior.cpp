/*
 * Stores and reads the choice of what closing the window does, as small files in the home
 * directory. The choice file decides when it holds a known word; otherwise the presence of the
 * older marker means Exit. Status, set and reset are thin commands over these two files, and each
 * call looks up the home directory again, so a change takes effect at the next read.
 */
#include "desktop_shell/close_behavior.h"

#include <system_error>

#include "common/file_io.h"
#include "common/unicode_trim.h"
#include "config/paths.h"
#include "desktop_shell/marker_file.h"

namespace vestral::desktop_shell {

CloseBehavior read_close_behavior() {
    const auto home = config::resolve_home_dir();
    if (!home) return CloseBehavior::Undecided;
    if (auto text = read_text_file(*home / kCloseBehaviorFileName)) {
        const std::string_view value = trim_unicode_whitespace(*text);
        // Any other content, such as an empty file or "Exit" with a capital, falls through to the
        // older marker instead of counting as an error.
        if (value == "exit") return CloseBehavior::Exit;
        if (value == "minimize") return CloseBehavior::Minimize;
    }
    // The error code overload does not throw; a failed check yields false and therefore Undecided.
    std::error_code ec;
    return std::filesystem::exists(*home / kCloseToTrayDisabledFileName, ec) ? CloseBehavior::Exit
                                                                             : CloseBehavior::Undecided;
}

}  // namespace vestral::desktop_shell

namespace vestral::commands {

using desktop_shell::CloseBehavior;

std::optional<std::string> desktop_close_behavior_status() {
    switch (desktop_shell::read_close_behavior()) {
        case CloseBehavior::Minimize: return "minimize";
        case CloseBehavior::Exit: return "exit";
        case CloseBehavior::Undecided: return std::nullopt;
    }
    return std::nullopt;
}

std::expected<void, std::string> desktop_set_close_behavior(std::string_view behavior) {
    const std::string_view value = trim_unicode_whitespace(behavior);
    // Compared after trimming, so " exit " is accepted and stored as "exit". The error quotes the
    // text as it came in.
    if (value != "exit" && value != "minimize") {
        return std::unexpected("Unknown close behavior: " + std::string(behavior));
    }
    const auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    // An older marker can stay in place, since the choice file is read before it.
    return desktop_shell::replace_marker_file(*home, desktop_shell::kCloseBehaviorFileName, value);
}

std::expected<void, std::string> desktop_reset_close_behavior() {
    const auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    // Both files have to go: with only the choice file removed, an older marker would make the
    // next read answer Exit instead of Undecided. A failure here returns at once and leaves the
    // older marker untouched.
    if (auto removed = desktop_shell::remove_marker_file(*home, desktop_shell::kCloseBehaviorFileName); !removed) {
        return removed;
    }
    return desktop_shell::remove_marker_file(*home, desktop_shell::kCloseToTrayDisabledFileName);
}

}  // namespace vestral::commands
