#pragma once
// The tray on Linux: a libayatana-appindicator icon whose GTK menu is exported over D-Bus. The
// pictures are written as PNG files to a private runtime folder, because indicators take icons by
// name. Indicator hosts send no clicks on the icon itself; the menu's "Open" item stands in.
// Main thread only.
#include <filesystem>
#include <map>
#include <memory>

#include "platform/tray.h"

namespace vestral::platform {

class AyatanaTrayHost final : public TrayHost {
public:
    // `icon_dir`: where the pictures are written (created when missing).
    explicit AyatanaTrayHost(std::filesystem::path icon_dir);
    ~AyatanaTrayHost() override;

    bool icon_exists(std::string_view id) override;
    std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(const std::vector<TrayMenuItem>& items) override;
    std::expected<void, std::string> create_icon(TrayIconSpec spec) override;
    void remove_icon(std::string_view id) override;
    std::expected<void, std::string> set_icon_menu(std::string_view id, std::shared_ptr<TrayMenu> menu) override;
    std::expected<void, std::string> set_icon_picture(std::string_view id, std::span<const uint8_t> png) override;

    struct Indicator;

private:
    std::expected<std::string, std::string> write_picture(std::span<const uint8_t> png);

    std::filesystem::path icon_dir_;
    std::map<std::string, std::unique_ptr<Indicator>, std::less<>> indicators_;
};

// $XDG_RUNTIME_DIR/vestral-tray when that is set, else a per-user folder under the temp folder.
std::filesystem::path default_tray_icon_dir();

}  // namespace vestral::platform
