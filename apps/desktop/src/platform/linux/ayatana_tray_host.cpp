/*
 * Shows tray icons and their menus on Linux through an AppIndicator and GTK. A menu is built first
 * from plain item descriptions and stays silent until create_icon or set_icon_menu gives it the
 * icon's event handler; a click then travels from the GTK signal to that handler with the item's
 * identifier. Pictures do not go to the indicator as bytes: they are written as files to a private
 * folder and passed by name. Each icon's entry shares ownership of its current menu, so the
 * widgets outlive the indicator that shows them.
 */
#include "platform/linux/ayatana_tray_host.h"

#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <functional>

#include "common/atomic_write.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/private_folder.h"
#include "common/sha256.h"

namespace vestral::platform {

namespace {

// The menu's GTK widgets by item identifier; the menu keeps the handler that its items call.
class GtkTrayMenu final : public TrayMenu {
public:
    // Turns GTK's floating reference into one held by this object, released in the destructor.
    GtkTrayMenu() : menu_(GTK_MENU(gtk_menu_new())) { g_object_ref_sink(menu_); }
    ~GtkTrayMenu() override {
        // Destroying the menu takes its items along, whose signal handlers hold a pointer to this
        // object; dropping the reference alone might leave them alive.
        gtk_widget_destroy(GTK_WIDGET(menu_));
        g_object_unref(menu_);
    }

    bool set_item_text(std::string_view id, std::string_view text) override {
        GtkMenuItem* item = find(id);
        if (item) gtk_menu_item_set_label(item, std::string(text).c_str());
        return item != nullptr;
    }
    bool set_item_checked(std::string_view id, bool checked) override {
        GtkMenuItem* item = find(id);
        if (item == nullptr || !GTK_IS_CHECK_MENU_ITEM(item)) return false;
        // Changing the mark makes GTK emit "activate" as a click does, at once and within this
        // call, so on_activate can tell the two apart by this flag.
        updating_ = true;  // a mark set from here is no user's choice
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
        updating_ = false;
        return true;
    }

    void fill(GtkMenuShell* shell, const std::vector<TrayMenuItem>& items) {
        for (const auto& spec : items) {
            GtkWidget* widget = nullptr;
            switch (spec.kind) {
                case TrayMenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
                case TrayMenuItem::Kind::Plain: widget = gtk_menu_item_new_with_label(spec.text.c_str()); break;
                case TrayMenuItem::Kind::Check:
                    widget = gtk_check_menu_item_new_with_label(spec.text.c_str());
                    // Set before the signal is connected below, so building a checked item raises
                    // no event.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), spec.checked);
                    break;
                case TrayMenuItem::Kind::Submenu: {
                    widget = gtk_menu_item_new_with_label(spec.text.c_str());
                    GtkWidget* submenu = gtk_menu_new();
                    // Submenus fill the same items_ map, so an item is found by its identifier at
                    // whatever depth it sits.
                    fill(GTK_MENU_SHELL(submenu), spec.children);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
                    break;
                }
            }
            gtk_widget_set_sensitive(widget, spec.enabled);
            // An item without an identifier gets no handler and cannot be changed later. If an
            // identifier occurs twice, emplace keeps the first widget for find.
            if (!spec.id.empty()) {
                items_.emplace(spec.id, GTK_MENU_ITEM(widget));
                // The widget owns this copy and frees it with itself, so the handler does not
                // depend on the caller's item list.
                g_object_set_data_full(G_OBJECT(widget), "vestral-id", g_strdup(spec.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(&GtkTrayMenu::on_activate), this);
            }
            gtk_widget_show(widget);
            gtk_menu_shell_append(shell, widget);
        }
    }

    GtkMenu* widget() const { return menu_; }
    std::function<void(const std::string&)> on_event;

private:
    static void on_activate(GtkMenuItem* item, gpointer self_ptr) {
        auto* self = static_cast<GtkTrayMenu*>(self_ptr);
        if (self->updating_ || !self->on_event) return;
        self->on_event(static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vestral-id")));
    }
    GtkMenuItem* find(std::string_view id) const {
        auto it = items_.find(id);
        return it == items_.end() ? nullptr : it->second;
    }

    GtkMenu* menu_;
    // Plain pointers: the menu owns the widgets, so they are valid until the destructor destroys
    // it. std::less<> allows lookups by string_view without a copy.
    std::map<std::string, GtkMenuItem*, std::less<>> items_;
    bool updating_ = false;
};

}  // namespace

// One icon with all it needs. The destructor hides and releases the indicator first; the menu
// reference goes after that, with the members. on_menu_event is kept so that set_icon_menu can
// pass it to a later menu.
struct AyatanaTrayHost::Indicator {
    AppIndicator* indicator = nullptr;
    std::shared_ptr<TrayMenu> menu;
    std::function<void(const std::string&)> on_menu_event;
    ~Indicator() {
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator);
    }
};

// The fallback folder is shared by all users, so the user id keeps their names apart: id 1000
// gives vestral-tray-1000.
std::filesystem::path default_tray_icon_dir() {
    if (auto runtime = env_var_non_empty("XDG_RUNTIME_DIR")) return std::filesystem::path(*runtime) / "vestral-tray";
    return std::filesystem::temp_directory_path() / ("vestral-tray-" + std::to_string(::getuid()));
}

AyatanaTrayHost::AyatanaTrayHost(std::filesystem::path icon_dir) : icon_dir_(std::move(icon_dir)) {}
AyatanaTrayHost::~AyatanaTrayHost() = default;

bool AyatanaTrayHost::icon_exists(std::string_view id) { return indicators_.contains(id); }

std::expected<std::shared_ptr<TrayMenu>, std::string> AyatanaTrayHost::build_menu(const std::vector<TrayMenuItem>& items) {
    auto menu = std::make_shared<GtkTrayMenu>();
    menu->fill(GTK_MENU_SHELL(menu->widget()), items);
    return menu;
}

// Pictures are named after their content, so a changed picture is a new name the host reloads.
std::expected<std::string, std::string> AyatanaTrayHost::write_picture(std::span<const uint8_t> png) {
    static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size is tested first, so the comparison cannot read past the end of a short picture.
    if (png.size() < sizeof kSignature || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) {
        return std::unexpected(std::string("The tray picture is not a PNG image."));
    }
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    // The same bytes give the same name, so writing a picture again replaces its file with equal
    // content. The result has no ".png", as the indicator looks up icons by name in its folder.
    const std::string name = "vestral-" + sha256_hex(bytes).substr(0, 16);
    if (auto created = create_dir_all(icon_dir_); !created) return std::unexpected(created.error().to_string());
    // The tray host loads pictures by name from this folder; another user must not be able to swap them.
    if (auto unsafe = unsafe_private_folder(icon_dir_)) return std::unexpected(*unsafe);
    if (auto written = write_file_atomically(icon_dir_ / (name + ".png"), bytes); !written) {
        return std::unexpected(written.error().to_string());
    }
    return name;
}

// Picture and menu are checked before anything is shown, so a failure leaves an existing icon with
// this identifier as it was. A null menu fails the cast and gets the same error as a foreign one.
std::expected<void, std::string> AyatanaTrayHost::create_icon(TrayIconSpec spec) {
    auto picture = write_picture(spec.png);
    if (!picture) return std::unexpected(picture.error());
    auto* menu = dynamic_cast<GtkTrayMenu*>(spec.menu.get());
    if (menu == nullptr) return std::unexpected(std::string("The tray menu was not built by this host."));
    auto indicator = std::make_unique<Indicator>();
    indicator->indicator = app_indicator_new_with_path(spec.id.c_str(), picture->c_str(),
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    indicator->on_menu_event = std::move(spec.on_menu_event);
    indicator->menu = spec.menu;
    menu->on_event = indicator->on_menu_event;
    app_indicator_set_title(indicator->indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator->indicator, menu->widget());
    app_indicator_set_status(indicator->indicator, APP_INDICATOR_STATUS_ACTIVE);
    // An existing icon with this identifier is replaced, and its destructor hides it.
    indicators_.insert_or_assign(spec.id, std::move(indicator));
    return {};
}

void AyatanaTrayHost::remove_icon(std::string_view id) {
    if (auto it = indicators_.find(id); it != indicators_.end()) indicators_.erase(it);
}

std::expected<void, std::string> AyatanaTrayHost::set_icon_menu(std::string_view id, std::shared_ptr<TrayMenu> menu) {
    auto it = indicators_.find(id);
    if (it == indicators_.end()) return std::unexpected(std::string("The tray icon does not exist."));
    auto* gtk_menu = dynamic_cast<GtkTrayMenu*>(menu.get());
    if (gtk_menu == nullptr) return std::unexpected(std::string("The tray menu was not built by this host."));
    // Events of the new menu reach the handler that the icon was created with.
    gtk_menu->on_event = it->second->on_menu_event;
    app_indicator_set_menu(it->second->indicator, gtk_menu->widget());
    // Stored last: this may release the old menu, which must live until the indicator has switched
    // to the new one.
    it->second->menu = std::move(menu);
    return {};
}

std::expected<void, std::string> AyatanaTrayHost::set_icon_picture(std::string_view id, std::span<const uint8_t> png) {
    auto it = indicators_.find(id);
    if (it == indicators_.end()) return std::unexpected(std::string("The tray icon does not exist."));
    // Written after the lookup, so an unknown identifier leaves no file behind.
    auto picture = write_picture(png);
    if (!picture) return std::unexpected(picture.error());
    app_indicator_set_icon_full(it->second->indicator, picture->c_str(), "Vestral");
    return {};
}

}  // namespace vestral::platform
