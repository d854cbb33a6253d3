#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_write.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/io_error.h"

namespace vestral::platform {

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

std::optional<std::filesystem::path> xdg_autostart_dir() {
    if (auto config = env_var_non_empty("XDG_CONFIG_HOME"); config && std::filesystem::path(*config).is_absolute()) {
        return std::filesystem::path(*config) / "autostart";
    }
    if (auto home = env_var_non_empty("HOME"); home && std::filesystem::path(*home).is_absolute()) {
        return std::filesystem::path(*home) / ".config" / "autostart";
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> XdgAutostart::entry_path() const {
    auto dir = xdg_autostart_dir();
    if (!dir) return std::unexpected(std::string("Could not determine the autostart folder: set HOME or XDG_CONFIG_HOME."));
    return *dir / (entry_name_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
    std::string exec;
    for (const auto& argument : command_) {
        if (!exec.empty()) exec += ' ';
        exec += desktop_exec_argument(argument);
    }
    return "[Desktop Entry]\nType=Application\nName=" + display_name_ + "\nExec=" + exec +
           "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(IoError::from_errno(ec.value()).to_string());
    return present;
}

std::expected<void, std::string> XdgAutostart::set_enabled(bool enabled) {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    if (!enabled) {
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::last().to_string());
        return {};
    }
    if (auto created = create_dir_all(path->parent_path()); !created) return std::unexpected(created.error().to_string());
    if (auto written = write_file_atomically(*path, entry_text()); !written) {
        return std::unexpected(written.error().to_string());
    }
    return {};
}

}  // namespace vestral::platform
