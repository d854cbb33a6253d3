#include "platform/linux/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/io_error.h"

namespace vestral::platform {

std::optional<std::filesystem::path> xdg_autostart_dir() {
    if (auto config = xdg_config_home()) return *config / "autostart";
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> XdgAutostart::entry_path() const {
    auto dir = xdg_autostart_dir();
    if (!dir) return std::unexpected(std::string("Could not determine the autostart folder: set HOME or XDG_CONFIG_HOME."));
    return *dir / (entry_name_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
    return desktop_entry_text({.name = display_name_, .command = command_, .extra_lines = "X-GNOME-Autostart-enabled=true\n"});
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
    return write_desktop_entry(*path, entry_text());
}

}  // namespace vestral::platform
