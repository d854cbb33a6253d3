#pragma once
// The notification-area icon and its menu. Linux: libayatana-appindicator over D-Bus, whose
// hosts have no click on the icon itself (the menu's "Open" item stands in for it); the fake
// keeps everything in memory for tests.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::platform {

struct TrayMenuItem {
    enum class Kind : uint8_t { Plain, Check, Separator, Submenu };
    Kind kind = Kind::Plain;
    std::string id;  // empty for separators and submenus
    std::string text;
    bool enabled = true;
    bool checked = false;               // check items
    std::vector<TrayMenuItem> children;  // submenus
};

// A built menu; items are changed in place by identifier. False when no such item exists.
class TrayMenu {
public:
    virtual ~TrayMenu() = default;
    virtual bool set_item_text(std::string_view id, std::string_view text) = 0;
    virtual bool set_item_checked(std::string_view id, bool checked) = 0;
};

struct TrayIconEvent {
    enum class Button : uint8_t { Left, Right, Middle };
    enum class State : uint8_t { Pressed, Released };
    bool click = false;
    Button button = Button::Left;
    State state = State::Released;
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::vector<uint8_t> png;  // the picture
    std::shared_ptr<TrayMenu> menu;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

// Called on the main thread only.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual bool icon_exists(std::string_view id) = 0;
    virtual std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(const std::vector<TrayMenuItem>& items) = 0;
    virtual std::expected<void, std::string> create_icon(TrayIconSpec spec) = 0;
    virtual void remove_icon(std::string_view id) = 0;
    virtual std::expected<void, std::string> set_icon_menu(std::string_view id, std::shared_ptr<TrayMenu> menu) = 0;
    // Fails when the picture is not a PNG that can be shown.
    virtual std::expected<void, std::string> set_icon_picture(std::string_view id, std::span<const uint8_t> png) = 0;
};

}  // namespace vestral::platform
