#include "startup/setup.h"

#include <algorithm>

#include "desktop_log/stage_record.h"
#include "desktop_shell/main_window.h"
#include "startup/app.h"
#include "startup/deep_links.h"
#include "startup/run_events.h"

namespace vestral::desktop {

void setup_desktop_app(App& app) {
    using desktop_log::log_startup_stage;
    log_startup_stage("app", "setup_begin");
    log_startup_stage("app", "setup_window_chrome");
    // The shell created both overlays hidden from the manifest.
    log_startup_stage("app", "setup_overlays");
    log_startup_stage("app", "setup_shell");
    log_startup_stage("app", "setup_backend");
    const auto& args = app.args();
    bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
    if (minimized && tray_icon_present(app)) {
        if (app.shell().has_window("main")) app.shell().hide_window("main");
    } else {
        desktop_shell::spawn_main_window_failsafe(app);
    }
    deliver_deep_links(app, install_link_model_ids(args));
    log_startup_stage("app", "setup_complete");
}

}  // namespace vestral::desktop
