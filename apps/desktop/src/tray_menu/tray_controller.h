#pragma once
// The tray icon "vestral-main" and its menu: built from a snapshot of the engine status and the
// installed models, refreshed from any thread, changed natively only on the main thread. A
// refresh the event loop asks for, and the menu of a new icon, are collected in a task: the
// kernel may be slow to answer.
#include <cstdint>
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
                   std::function<bool(std::function<void()>)> spawn)
        : shell_(shell), host_(host), sources_(sources), spawn_(std::move(spawn)) {}

    // Start-up: creates the icon unless config.json turns it off; a failure is logged, never fatal.
    void create_tray_icon();
    // Main thread: creates the icon with the menu last shown (offline and empty at first), then
    // refreshes it as the loop's own requests are.
    std::expected<void, std::string> build_tray_icon();
    void remove_tray_icon();
    bool tray_icon_present();

    // From any thread: collects a snapshot here and applies it on the main thread. A snapshot
    // whose collection began before that of one already taken is dropped.
    void refresh_tray_menu(bool switching);
    // Main thread: hands the refresh to a task. While one runs, further requests make it
    // collect once more when it is done, so a kernel that does not answer holds one worker.
    void refresh_tray_menu_in_task();
    // Main thread: applies the pending snapshot, in place when only texts and marks change.
    void apply_pending_tray_menu();

    void handle_tray_menu_event(const std::string& item_id);
    void handle_tray_icon_event(const platform::TrayIconEvent& event);

    std::expected<void, std::string> set_dictation_active(bool active);

private:
    std::expected<BuiltTrayMenu, std::string> build_tray_menu(const TrayMenuSnapshot& snapshot);
    void navigate_main_window(std::string_view route);
    void start_tray_model_selection(std::string reference);
    // Ends a task refresh: true (marked running again) when a request came meanwhile.
    bool refresh_wanted_again();

    platform::WindowShell& shell_;
    platform::TrayHost& host_;
    TraySources& sources_;
    std::function<bool(std::function<void()>)> spawn_;  // false: the task did not start

    std::mutex menu_mutex_;  // guards the members below up to icon_mutex_; never held with it
    std::optional<BuiltTrayMenu> current_;  // set exactly while the icon this controller created exists
    std::optional<TrayMenuSnapshot> pending_;
    TrayMenuSnapshot shown_;  // what the menu last showed, kept across a removal
    uint64_t collections_begun_ = 0;
    uint64_t newest_taken_ = 0;  // the number of the latest-begun collection that was taken
    enum class TaskRefresh : uint8_t { Idle, Running, Again };
    TaskRefresh task_refresh_ = TaskRefresh::Idle;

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
