#pragma once
// What closing the main window does: the user's stored choice in the home directory.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::desktop_shell {

enum class CloseBehavior : uint8_t { Minimize, Exit, Undecided };

inline constexpr std::string_view kCloseBehaviorFileName = "close-behavior";
// The older form of the choice: present means Exit. Read and removed, never written.
inline constexpr std::string_view kCloseToTrayDisabledFileName = "close-to-tray-disabled";

// Never fails: no home directory, a missing or unreadable file give the legacy check, then Undecided.
CloseBehavior read_close_behavior();

}  // namespace vestral::desktop_shell

namespace vestral::commands {

// "minimize", "exit" or nothing.
std::optional<std::string> desktop_close_behavior_status();
std::expected<void, std::string> desktop_set_close_behavior(std::string_view behavior);
std::expected<void, std::string> desktop_reset_close_behavior();

}  // namespace vestral::commands
