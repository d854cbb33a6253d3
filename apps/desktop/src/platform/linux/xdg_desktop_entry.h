#pragma once
// Desktop entries ({name}.desktop files that start a program) and the XDG base folders they
// live under.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vestral::platform {

// One argument of a desktop entry's Exec key, quoted and escaped as the entry format asks.
std::string desktop_exec_argument(const std::string& argument);

// XDG_CONFIG_HOME, else HOME/.config; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> xdg_config_home();
// XDG_DATA_HOME, else HOME/.local/share; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> xdg_data_home();

struct DesktopEntry {
    std::string name;
    std::vector<std::string> command;  // the program path, then its arguments
    std::string field_code;            // put after the arguments as it is ("%u"), or empty
    std::string extra_lines;           // further "Key=value\n" lines
};

std::string desktop_entry_text(const DesktopEntry& entry);

// Replaces the file at `path` with `text` at once, creating its folder.
std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, const std::string& text);

}  // namespace vestral::platform
