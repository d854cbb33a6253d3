#pragma once
// Launch at login as an XDG autostart entry: {config home}/autostart/{name}.desktop, where the
// config home is XDG_CONFIG_HOME, else HOME/.config.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/linux/xdg_desktop_entry.h"

namespace vestral::platform {

// The autostart folder; nothing when neither variable gives an absolute path.
std::optional<std::filesystem::path> xdg_autostart_dir();

class XdgAutostart final : public LaunchAtLogin {
public:
    // `command` is the program path followed by its launch arguments.
    XdgAutostart(std::string entry_name, std::string display_name, std::vector<std::string> command)
        : entry_name_(std::move(entry_name)), display_name_(std::move(display_name)), command_(std::move(command)) {}

    std::expected<bool, std::string> is_enabled() override;
    std::expected<void, std::string> set_enabled(bool enabled) override;

    // The entry's text.
    std::string entry_text() const;

private:
    std::expected<std::filesystem::path, std::string> entry_path() const;

    std::string entry_name_;
    std::string display_name_;
    std::vector<std::string> command_;
};

}  // namespace vestral::platform
