#include "platform/linux/xdg_desktop_entry.h"

#include "common/atomic_write.h"
#include "common/env.h"
#include "common/file_io.h"

namespace vestral::platform {

namespace {

std::optional<std::filesystem::path> xdg_base_dir(const char* variable, const std::filesystem::path& under_home) {
    if (auto dir = env_var_non_empty(variable); dir && std::filesystem::path(*dir).is_absolute()) return std::filesystem::path(*dir);
    if (auto home = env_var_non_empty("HOME"); home && std::filesystem::path(*home).is_absolute()) {
        return std::filesystem::path(*home) / under_home;
    }
    return std::nullopt;
}

}  // namespace

std::string desktop_exec_argument(const std::string& argument) {
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    const bool needs_quotes = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
    for (char c : argument) {
        if (c == '%') {
            quoted += "%%";
            continue;
        }
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        quoted += c;
    }
    if (needs_quotes) quoted = '"' + quoted + '"';
    // The value is itself a string of the entry format, whose escapes come first.
    std::string escaped;
    for (char c : quoted) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::optional<std::filesystem::path> xdg_config_home() { return xdg_base_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> xdg_data_home() { return xdg_base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share"); }

std::string desktop_entry_text(const DesktopEntry& entry) {
    std::string exec;
    for (const auto& argument : entry.command) {
        if (!exec.empty()) exec += ' ';
        exec += desktop_exec_argument(argument);
    }
    if (!entry.field_code.empty()) exec += ' ' + entry.field_code;
    return "[Desktop Entry]\nType=Application\nName=" + entry.name + "\nExec=" + exec + "\nTerminal=false\n" + entry.extra_lines;
}

std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& path, const std::string& text) {
    if (auto created = create_dir_all(path.parent_path()); !created) return std::unexpected(created.error().to_string());
    if (auto written = write_file_atomically(path, text); !written) return std::unexpected(written.error().to_string());
    return {};
}

}  // namespace vestral::platform
