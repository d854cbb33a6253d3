/*
 * Menus are built first as shared objects and then attached to icons by id, so an edit through a
 * held menu pointer shows in the icon that carries it. A menu owns a copy of the items it was
 * built from, and edits go to that copy. No lock is taken, so calls must not overlap between
 * threads.
 */
#pragma once
// A tray host that keeps icons and menus in memory, for tests.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/tray.h"

namespace vestral::platform {

class FakeTrayMenu final : public TrayMenu {
public:
    explicit FakeTrayMenu(std::vector<TrayMenuItem> items) : items(std::move(items)) {}
    bool set_item_text(std::string_view id, std::string_view text) override {
        TrayMenuItem* item = find(items, id);
        if (item) item->text = text;
        return item != nullptr;
    }
    bool set_item_checked(std::string_view id, bool checked) override {
        TrayMenuItem* item = find(items, id);
        if (item) item->checked = checked;
        return item != nullptr;
    }
    std::vector<TrayMenuItem> items;

private:
    static TrayMenuItem* find(std::vector<TrayMenuItem>& list, std::string_view id) {
        for (auto& item : list) {
            // Items without an id never match, even for an empty id, but their children are still
            // searched. The search is depth first, so among duplicate ids the first in menu order
            // wins.
            if (!item.id.empty() && item.id == id) return &item;
            if (auto* inner = find(item.children, id)) return inner;
        }
        return nullptr;
    }
};

class FakeTrayHost final : public TrayHost {
public:
    struct Icon {
        TrayIconSpec spec;
        // Starts as the spec's menu; set_icon_menu replaces only this one, so spec.menu keeps what
        // the icon was created with.
        std::shared_ptr<TrayMenu> menu;
    };
    std::map<std::string, Icon, std::less<>> icons;
    int menus_built = 0;
    std::optional<std::string> fail_build;  // the next build_menu fails with this text

    bool icon_exists(std::string_view id) override { return icons.contains(id); }
    std::expected<std::shared_ptr<TrayMenu>, std::string> build_menu(const std::vector<TrayMenuItem>& items) override {
        // The exchange disarms the failure as it reports it, and a failed build is not counted.
        if (fail_build) return std::unexpected(*std::exchange(fail_build, std::nullopt));
        ++menus_built;
        return std::make_shared<FakeTrayMenu>(items);
    }
    std::expected<void, std::string> create_icon(TrayIconSpec spec) override {
        auto menu = spec.menu;
        // Copied out because spec is moved into the Icon in the same call that needs the id as
        // key. An existing icon with this id is replaced.
        std::string id = spec.id;
        icons.insert_or_assign(std::move(id), Icon{std::move(spec), std::move(menu)});
        return {};
    }
    void remove_icon(std::string_view id) override {
        if (auto it = icons.find(id); it != icons.end()) icons.erase(it);
    }
    std::expected<void, std::string> set_icon_menu(std::string_view id, std::shared_ptr<TrayMenu> menu) override {
        auto it = icons.find(id);
        if (it == icons.end()) return std::unexpected(std::string("no such icon"));
        it->second.menu = std::move(menu);
        return {};
    }
    std::expected<void, std::string> set_icon_picture(std::string_view id, std::span<const uint8_t> png) override {
        auto it = icons.find(id);
        if (it == icons.end()) return std::unexpected(std::string("no such icon"));
        it->second.spec.png.assign(png.begin(), png.end());
        return {};
    }

    // The menu attached to an icon.
    FakeTrayMenu& menu_of(std::string_view id) { return static_cast<FakeTrayMenu&>(*icons.find(id)->second.menu); }
};

}  // namespace vestral::platform
