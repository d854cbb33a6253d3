#include "startup/setup.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/running_program.h"
#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "desktop_log/stage_record.h"
#include "desktop_shell/desktop_settings.h"
#include "desktop_shell/main_window.h"
#include "desktop_shell/window_chrome.h"
#include "dispatch/app.h"
#include "media_grants/remembered_folders.h"
#include "pack_import/dead_writer_files.h"
#include "shell/facilities/deep_link_events.h"
#include "shell/facilities/file_scope.h"
#include "shell/facilities/shell_facilities.h"
#include "sidecar/boot_prewarm.h"
#include "sidecar/sidecar_host.h"
#include "startup/deep_links.h"
#include "startup/run_events.h"
#include "tray_menu/tray_controller.h"
#include "updater/update_install.h"

namespace vestral::desktop {

namespace {

constexpr std::uint32_t kDarkBackground = 0x1c1c1e;
constexpr std::uint32_t kLightBackground = 0xf5f5f7;

// Kernel selection belongs to backend management, which reaches supervision through the host's
// `load_kernel_selection`; while that is not wired, no selection loads and acceleration stays off.
bool load_kernel_selection(const sidecar::SidecarHost& host) {
    return host.load_kernel_selection && host.load_kernel_selection();
}

// A write killed between staging and renaming leaves a whole copy of a settings or history
// document, or of an update beside the program, behind under a temporary name; those of writers
// that no longer run go at start, and so does an update an earlier run staged and never applied.
void sweep_stale_staging_files() {
    std::size_t removed = 0;
    if (auto home = config::resolve_home_dir()) removed += pack_import::remove_staging_files_of_dead_writers(*home);
    if (auto program = running_program_path()) {
        removed += remove_stale_staging_files_beside(*program);
        if (remove_unapplied_update_beside(*program)) ++removed;
    }
    if (removed > 0) desktop_log::append_desktop_log_line(fmt::format("startup: removed {} stale temporary files", removed), false);
}

// The shell's file scope starts empty, so the folder the settings auto-save transcripts to is
// granted again as it was picked (its own entries only), but only when the user picked it in
// the folder dialog: the page writes the settings and could name any folder there.
void grant_saved_output_folder(App& app) {
    platform::ShellFacilities* facilities = app.shell().facilities();
    auto home = config::resolve_home_dir();
    if (facilities == nullptr || !home) return;
    auto document = desktop_shell::read_vestral_config_in(*home);
    if (!document || !document->preferences.output_dir || !document->preferences.output_dir->is_absolute()) return;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(*document->preferences.output_dir, ec);
    if (ec || !std::filesystem::is_directory(folder, ec) || !media_grants::was_picked_before(*home, folder)) return;
    facilities->file_scope().allow_directory(folder, false);
}

void start_kernel_supervision(App& app) {
    auto* host = app.states().try_get<sidecar::SidecarHost>();
    auto* supervisor = app.states().try_get<sidecar::DaemonSupervisor>();
    if (host == nullptr || supervisor == nullptr) return;
    const bool acceleration_allowed = load_kernel_selection(*host);
    sidecar::start_daemon_supervision(*host, *supervisor, acceleration_allowed,
                                      [&app](std::function<void()> task) { return app.tasks().spawn(std::move(task)); });
}

}  // namespace

void apply_main_window_background(App& app) {
    platform::WindowShell& shell = app.shell();
    if (!shell.has_window("main")) return;
    const bool dark = shell.window_theme_dark("main").value_or(false);
    shell.set_window_background("main", dark ? kDarkBackground : kLightBackground);
}

void setup_desktop_app(App& app) {
    using desktop_log::log_startup_stage;
    log_startup_stage("app", "setup_begin");
    sweep_stale_staging_files();
    apply_main_window_background(app);
    desktop_shell::apply_window_material();
    log_startup_stage("app", "setup_window_chrome");
    desktop_shell::prepare_overlay_windows(app.shell());
    log_startup_stage("app", "setup_overlays");
    // Logs its own failure; start-up goes on without a tray.
    if (auto* tray = app.states().try_get<tray_menu::TrayController>()) tray->create_tray_icon();
    grant_saved_output_folder(app);
    log_startup_stage("app", "setup_shell");
    start_kernel_supervision(app);
    log_startup_stage("app", "setup_backend");
    const auto& args = app.args();
    bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
    if (minimized && tray_icon_present(app)) {
        if (app.shell().has_window("main")) app.shell().hide_window("main");
    } else if (auto* shown = app.states().try_get<desktop_shell::MainWindowShownState>()) {
        desktop_shell::start_main_window_failsafe(*shown, app.shell());
    }
    deliver_deep_links(app, install_link_model_ids(args));
    app.states().get<DeepLinkFacility>().listen([&app](std::string_view payload) { on_deep_link_urls(app, payload); });
    log_startup_stage("app", "setup_complete");
}

}  // namespace vestral::desktop
