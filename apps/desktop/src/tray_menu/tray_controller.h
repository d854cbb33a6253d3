#pragma once
// The tray icon "vestral-main" and its menu: built from a snapshot of the engine status and the
// installed models, refreshed from any thread, changed natively only on the main thread.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"
#include "platform/window_shell.h"
#include "tray_menu/tray_snapshot.h"
#include "tray_menu/tray_sources.h"

namespace vestral::tray_menu {

inline constexpr std::string_view kTrayIconId = "vestral-main";

struct BuiltTrayMenu {
    std::shared_ptr<platform::TrayMenu> menu;
    std::vector<std::string> model_ids;  // the snapshot's entry ids, in order
    std::string locale;
};

class TrayController {
public:
    // `spawn` runs a task on the asynchronous run time.
    TrayController(platform::WindowShell& shell, platform::TrayHost& host, TraySources& sources,
                   std::function<void(std::function<void()>)> spawn)
        : shell_(shell), host_(host), sources_(sources), spawn_(std::move(spawn)) {}

    // Start-up: creates the icon unless config.json turns it off; a failure is logged, never fatal.
    void create_tray_icon();
    std::expected<void, std::string> build_tray_icon();
    void remove_tray_icon();
    bool tray_icon_present();

    // From any thread: collects a snapshot here and applies it on the main thread.
    void refresh_tray_menu(bool switching);
    // Main thread: applies the pending snapshot, in place when only texts and marks change.
    void apply_pending_tray_menu();

    void handle_tray_menu_event(const std::string& item_id);
    void handle_tray_icon_event(const platform::TrayIconEvent& event);

    std::expected<void, std::string> set_dictation_active(bool active);

private:
    std::expected<BuiltTrayMenu, std::string> build_tray_menu(const TrayMenuSnapshot& snapshot);
    void navigate_main_window(std::string_view route);
    void start_tray_model_selection(std::string reference);

    platform::WindowShell& shell_;
    platform::TrayHost& host_;
    TraySources& sources_;
    std::function<void(std::function<void()>)> spawn_;

    std::mutex menu_mutex_;  // guards current_ and pending_; never held with icon_mutex_
    std::optional<BuiltTrayMenu> current_;  // set exactly while the icon this controller created exists
    std::optional<TrayMenuSnapshot> pending_;

    std::mutex icon_mutex_;
    bool dictation_active_ = false;
};

}  // namespace vestral::tray_menu

namespace vestral::commands {

void desktop_tray_sync(tray_menu::TrayController& tray);
std::expected<void, std::string> desktop_set_tray_icon(tray_menu::TrayController& tray, bool enabled);
bool desktop_tray_icon_status(tray_menu::TrayController& tray);
std::expected<void, std::string> desktop_tray_set_dictation_active(tray_menu::TrayController& tray, bool active);

}  // namespace vestral::commands
