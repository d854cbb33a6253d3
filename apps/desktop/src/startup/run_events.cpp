/*
 * Turns shell window events into page events, close decisions and recorded file grants, and
 * carries out the steps that end a run. Optional collaborators are looked up in the app's states
 * at each event, so an event arriving before they are registered is tolerated. Ending has two
 * stages: the first exit event sets a process-wide latch, and the final one releases waiting picks
 * and then stops the supervisor. A run that continues after all reverses these steps.
 */
#include "startup/run_events.h"

#include <fmt/format.h>

#include "desktop_log/desktop_log.h"
#include "desktop_shell/close_behavior.h"
#include "dispatch/app.h"
#include "json/writer.h"
#include "media_grants/native_drop_claims.h"
#include "sidecar/daemon_supervisor.h"
#include "startup/media_host.h"

namespace vestral::desktop {

// A function-local static is initialised once, even under concurrent first calls, so every caller
// shares the same flag.
std::atomic<bool>& shutdown_latch() {
    static std::atomic<bool> latch{false};
    return latch;
}

bool tray_icon_present(App& app) { return app.tray() != nullptr && app.tray()->icon_exists("vestral-main"); }

namespace {

std::string position_payload(const platform::WindowEvent::Position& at) {
    json::Writer w;
    w.begin_object();
    w.key("position");
    w.begin_object();
    w.key("x");
    w.f64(at.x);
    w.key("y");
    w.f64(at.y);
    w.end_object();
    w.end_object();
    return w.take();
}

}  // namespace

void handle_window_event(App& app, platform::WindowEvent& event) {
    using Kind = platform::WindowEvent::Kind;
    if (event.kind == Kind::DragEnter || event.kind == Kind::DragOver) {
        app.shell().emit_to(event.label, event.kind == Kind::DragEnter ? kDragEnterEvent : kDragOverEvent,
                            position_payload(event.position));
    } else if (event.kind == Kind::DragLeave) {
        app.shell().emit_to(event.label, kDragLeaveEvent, "null");
    } else if (event.kind == Kind::CloseRequested) {
        // Other windows return with the event untouched, so their close is not prevented here.
        if (event.label != "main") return;
        bool tray = tray_icon_present(app);
        desktop_shell::CloseBehavior behavior = desktop_shell::read_close_behavior();
        // Set for all three outcomes: the window itself never closes here, and even Exit goes
        // through the shell's exit request.
        event.prevent_close = true;
        // Without a tray icon even Minimize exits, since no icon would be left from which to bring
        // the hidden window back.
        if (!tray || behavior == desktop_shell::CloseBehavior::Exit) {
            app.shell().request_exit(0);
        } else if (behavior == desktop_shell::CloseBehavior::Minimize) {
            app.shell().hide_window("main");
        } else {
            app.shell().emit_all(kCloseBehaviorUndecidedEvent, "null");
        }
    } else if (event.kind == Kind::PastePressed) {
        auto* host = app.states().try_get<MediaHost>();
        if (host != nullptr && host->paste_pressed) host->paste_pressed(event.label);
    } else if (event.kind == Kind::FileDrop) {
        auto* claims = app.states().try_get<media_grants::NativeDropClaims>();
        // With no registry to record the paths in, the page is not told of the drop either.
        if (claims == nullptr) return;
        for (const std::string& path : event.paths) media_grants::record_native_drop(*claims, path);
        // The page learns of the drop only after the paths may be claimed.
        json::Writer w;
        w.begin_object();
        w.key("paths");
        w.begin_array();
        for (const std::string& path : event.paths) w.string(path);
        w.end_array();
        w.end_object();
        app.shell().emit_to(event.label, kDragDropEvent, w.str());
    }
}

void handle_run_event(App& app, platform::RunEvent event) {
    bool expected = false;
    // Only the first event wins the exchange: ExitRequested followed by Exit logs one line, naming
    // "exit_requested".
    if (shutdown_latch().compare_exchange_strong(expected, true)) {
        desktop_log::append_desktop_log_line(
            fmt::format("dictation: shutdown latched via {}",
                        event == platform::RunEvent::ExitRequested ? "exit_requested" : "exit"),
            true);
    }
    // An exit request only sets the latch; the teardown below waits for the final event.
    if (event != platform::RunEvent::Exit) return;
    // No dialog answers once the loop has ended: a pick still waiting would hold up the exit.
    if (auto* media = app.states().try_get<MediaHost>(); media != nullptr && media->end_picks) media->end_picks();
    if (auto* supervisor = app.states().try_get<sidecar::DaemonSupervisor>()) {
        desktop_log::append_desktop_log_line("dictation: tearing down sidecar supervisor (drops realtime socket)", true);
        sidecar::shutdown_daemon_supervisor(*supervisor);
    }
}

void reopen_after_exit(App& app) {
    // Clearing the latch also lets a later exit set and log it again.
    shutdown_latch().store(false);
    if (auto* media = app.states().try_get<MediaHost>(); media != nullptr && media->reopen_picks) media->reopen_picks();
    if (auto* supervisor = app.states().try_get<sidecar::DaemonSupervisor>()) sidecar::resume_daemon_supervision(*supervisor);
}

}  // namespace vestral::desktop
