/*
 * Keeps the tray icon and its menu in step with the application's state. A refresh collects a
 * snapshot on the calling thread or in a task, stores it as pending_, and has the main thread
 * apply it. menu_mutex_ guards the current menu, the snapshots and the refresh bookkeeping;
 * icon_mutex_ guards the dictation flag. current_ is set only while the controller has an icon, so
 * refreshes requested without one end early. Menu and icon events come back through the two
 * handlers.
 */
#include "tray_menu/tray_controller.h"

#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "desktop_shell/desktop_settings.h"
#include "desktop_shell/main_window.h"
#include "json/writer.h"
#include "tray_menu/tray_icons.h"
#include "tray_menu/tray_locale.h"
#include "tray_menu/tray_menu_items.h"

namespace vestral::tray_menu {

using desktop_log::append_desktop_log_line;

void TrayController::create_tray_icon() {
    if (const auto home = config::resolve_home_dir()) {
        // Only a configuration that was read and turns the icon off prevents it; without a home
        // directory or a readable document the icon is still created.
        auto document = desktop_shell::read_vestral_config_for_tray(*home);
        if (document && !document->preferences.tray_icon) return;
    }
    if (auto built = build_tray_icon(); !built) {
        append_desktop_log_line("startup: tray icon creation failed (continuing without tray): " + built.error(), true);
    }
}

std::expected<void, std::string> TrayController::build_tray_icon() {
    // An existing icon counts as success, so enabling twice changes nothing.
    if (host_.icon_exists(kTrayIconId)) return {};
    // Collecting asks the kernel and may fetch the catalog: the icon shows the last known state
    // at once, in the stored language (a local read), and a task brings it up to date.
    TrayMenuSnapshot snapshot;
    {
        std::lock_guard lock(menu_mutex_);
        snapshot = shown_;
    }
    if (const auto home = config::resolve_home_dir()) snapshot.locale = tray_menu_locale(sources_.local_settings(*home));
    auto built = build_tray_menu(snapshot);
    if (!built) return std::unexpected(built.error());
    const auto normal = normal_tray_icon_png();
    // Both callbacks capture this, so the controller must outlive the icon.
    auto created = host_.create_icon(platform::TrayIconSpec{
        std::string(kTrayIconId), "Vestral", std::vector<uint8_t>(normal.begin(), normal.end()), built->menu,
        [this](const std::string& id) { handle_tray_menu_event(id); },
        [this](const platform::TrayIconEvent& event) { handle_tray_icon_event(event); }});
    if (!created) return created;
    {
        std::lock_guard lock(menu_mutex_);
        current_ = std::move(*built);
        pending_.reset();
    }
    {
        std::lock_guard lock(icon_mutex_);
        // The new icon carries the normal picture. A leftover true would make the next
        // set_dictation_active(true) return as unchanged.
        dictation_active_ = false;
    }
    // Has to follow the assignment of current_, without which the request would be ignored.
    refresh_tray_menu_in_task();
    return {};
}

void TrayController::remove_tray_icon() {
    host_.remove_icon(kTrayIconId);
    {
        std::lock_guard lock(menu_mutex_);
        // From here on refresh requests return early, until an icon is built again.
        current_.reset();
        pending_.reset();
    }
    std::lock_guard lock(icon_mutex_);
    dictation_active_ = false;
}

bool TrayController::tray_icon_present() { return host_.icon_exists(kTrayIconId); }

// Only builds; attaching is up to the caller. It takes no lock, since apply_pending_tray_menu
// calls it with menu_mutex_ held. The model ids are kept in menu order for the comparison made
// there.
std::expected<BuiltTrayMenu, std::string> TrayController::build_tray_menu(const TrayMenuSnapshot& snapshot) {
    auto menu = host_.build_menu(tray_menu_items(snapshot));
    if (!menu) return std::unexpected(menu.error());
    BuiltTrayMenu built{std::move(*menu), {}, snapshot.locale};
    for (const auto& entry : snapshot.models) built.model_ids.push_back(entry.id);
    return built;
}

void TrayController::refresh_tray_menu(bool switching) {
    // Called from any thread, so the host is not asked; the controller's own menu stands for
    // the icon it created.
    uint64_t number = 0;
    {
        std::lock_guard lock(menu_mutex_);
        if (!current_) return;
        // Numbered before collecting, so the order of beginning counts. If refresh 1 is slow and
        // refresh 2 stores its snapshot first, newest_taken_ is 2 and the result of 1 is
        // discarded.
        number = ++collections_begun_;
    }
    const auto home = config::resolve_home_dir();
    if (!home) return;
    TrayMenuSnapshot snapshot = collect_tray_snapshot(*home, switching, sources_);
    {
        std::lock_guard lock(menu_mutex_);
        // A collection that began later saw a later state (a switch that has ended, a new default).
        if (number < newest_taken_) return;
        newest_taken_ = number;
        pending_ = std::move(snapshot);  // an older snapshot that was never applied is dropped
    }
    if (!shell_.run_on_main([this] { apply_pending_tray_menu(); })) {
        append_desktop_log_line("tray: failed to dispatch menu update: the event loop no longer takes tasks", false);
    }
}

// Merges bursts of requests. The first starts a task; a second and third arriving during its run
// both just set Again, so the task collects once more: two collections for three requests.
void TrayController::refresh_tray_menu_in_task() {
    {
        std::lock_guard lock(menu_mutex_);
        if (!current_) return;
        if (task_refresh_ != TaskRefresh::Idle) {
            task_refresh_ = TaskRefresh::Again;
            return;
        }
        task_refresh_ = TaskRefresh::Running;
    }
    // A request that came while the spawn was asked for left its refresh to this task: when the
    // task could not start, that refresh is still wanted and another task is asked for it.
    while (!spawn_([this] {
        do {
            refresh_tray_menu(false);
        } while (refresh_wanted_again());
    })) {
        if (!refresh_wanted_again()) return;
    }
}

// Tests and changes the state under one lock, so a new request is either seen here or finds Idle
// and starts its own task.
bool TrayController::refresh_wanted_again() {
    std::lock_guard lock(menu_mutex_);
    if (task_refresh_ != TaskRefresh::Again) {
        task_refresh_ = TaskRefresh::Idle;
        return false;
    }
    task_refresh_ = TaskRefresh::Running;
    return true;
}

// Runs on the main thread, where the host may be asked. Several refreshes can queue several calls;
// the first takes the newest snapshot and the rest find pending_ empty.
void TrayController::apply_pending_tray_menu() {
    if (!host_.icon_exists(kTrayIconId)) return;
    std::lock_guard lock(menu_mutex_);
    if (!pending_) return;
    TrayMenuSnapshot snapshot = std::move(*pending_);
    pending_.reset();

    std::vector<std::string> ids;
    for (const auto& entry : snapshot.models) ids.push_back(entry.id);
    // With the same language and the same ids in the same order, texts and marks are changed in
    // place. Models a, b turning into b, a need a rebuild; a new default among them does not.
    if (current_ && current_->locale == snapshot.locale && current_->model_ids == ids) {
        current_->menu->set_item_text(kStatusItemId, tray_status_text(snapshot.status, snapshot.locale));
        // Sets the mark of each model, not just the selected one, so the former default loses its
        // own.
        for (const auto& entry : snapshot.models) {
            current_->menu->set_item_checked(std::string(kModelItemPrefix) + entry.id, entry.selected);
        }
        shown_ = std::move(snapshot);
        return;
    }
    auto built = build_tray_menu(snapshot);
    if (!built) {
        append_desktop_log_line("tray: failed to rebuild menu: " + built.error(), false);
        // current_ and shown_ keep describing the menu the icon still has.
        return;
    }
    if (auto attached = host_.set_icon_menu(kTrayIconId, built->menu); !attached) {
        append_desktop_log_line("tray: failed to attach rebuilt menu: " + attached.error(), false);
    }
    // The old menu is released only now, after the icon was given the new one.
    current_ = std::move(*built);
    shown_ = std::move(snapshot);
}

void TrayController::handle_tray_menu_event(const std::string& item_id) {
    if (item_id == kOpenItemId) {
        desktop_shell::show_main_window(shell_);
    } else if (item_id == kSettingsItemId) {
        navigate_main_window("settings");
    } else if (item_id == kGetModelsItemId) {
        navigate_main_window("models");
    } else if (item_id == kQuitItemId) {
        // Nothing is torn down here; the shell is only asked to exit, with code 0.
        shell_.request_exit(0);
    } else if (item_id.starts_with(kModelItemPrefix)) {
        // What follows the prefix is the model id that build_tray_menu recorded. An id matching no
        // branch is ignored.
        start_tray_model_selection(item_id.substr(kModelItemPrefix.size()));
    }
}

// Acts on the release only, so the press and release of one click do not show the window twice.
void TrayController::handle_tray_icon_event(const platform::TrayIconEvent& event) {
    if (event.click && event.button == platform::TrayIconEvent::Button::Left &&
        event.state == platform::TrayIconEvent::State::Released) {
        desktop_shell::show_main_window(shell_);
    }
}

void TrayController::navigate_main_window(std::string_view route) {
    desktop_shell::show_main_window(shell_);
    json::Writer payload;
    // The payload is a JSON string, so the route settings is sent with its quotes.
    payload.string(route);
    shell_.emit_all("vestral://navigate", payload.take());
}

void TrayController::start_tray_model_selection(std::string reference) {
    // The task holds its own copy of reference, because it may run after this function has
    // returned; the original serves the log line below.
    const bool spawned = spawn_([this, reference] {
        auto changed = sources_.sync_default_model(reference);
        if (changed) return;
        // Logged so a change that silently did not happen can be traced; the marks go back to
        // the kernel's actual default.
        append_desktop_log_line("tray: default model change to '" + reference + "' failed: " + changed.error(), false);
        // Called directly because this already runs in a task.
        refresh_tray_menu(false);
    });
    if (!spawned) append_desktop_log_line("tray: default model change to '" + reference + "' failed: its task could not start", false);
}

// Without an icon the request succeeds and the flag stays as it was. A repeated value returns
// before the host is called, and the lock is released before the picture is set.
std::expected<void, std::string> TrayController::set_dictation_active(bool active) {
    if (!host_.icon_exists(kTrayIconId)) return {};
    {
        std::lock_guard lock(icon_mutex_);
        if (dictation_active_ == active) return {};
        dictation_active_ = active;
    }
    return host_.set_icon_picture(kTrayIconId, active ? dictation_tray_icon_png() : normal_tray_icon_png());
}

}  // namespace vestral::tray_menu

namespace vestral::commands {

// Returns once the refresh is requested; the menu itself changes later, on the main thread.
void desktop_tray_sync(tray_menu::TrayController& tray) { tray.refresh_tray_menu_in_task(); }

// Can be repeated in either direction. Only enabling can fail, with the error of building the menu
// or the icon.
std::expected<void, std::string> desktop_set_tray_icon(tray_menu::TrayController& tray, bool enabled) {
    if (enabled) return tray.build_tray_icon();
    tray.remove_tray_icon();
    return {};
}

bool desktop_tray_icon_status(tray_menu::TrayController& tray) { return tray.tray_icon_present(); }

std::expected<void, std::string> desktop_tray_set_dictation_active(tray_menu::TrayController& tray, bool active) {
    return tray.set_dictation_active(active);
}

}  // namespace vestral::commands
