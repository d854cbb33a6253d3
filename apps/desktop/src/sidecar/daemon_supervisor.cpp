/*
 * Starts, stops and replaces the managed kernel and keeps the server-mode kernel in step with it.
 * ensure_lock makes the check for a running child and the spawn one step, while managed_mutex
 * guards the child itself; where both are needed, ensure_lock is taken first. Waiting for a new
 * kernel's readiness happens with neither held, so status reads go on meanwhile. A selected
 * accelerator that fails its start is deactivated and replaced by a cpu kernel. After shutdown
 * sets torn_down, no managed kernel is spawned until supervision is resumed.
 */
#include "sidecar/daemon_supervisor.h"

#include "config/paths.h"
#include "desktop_log/desktop_log.h"
#include "json/writer.h"
#include "sidecar/server_mode.h"
#include "sidecar/download_settings.h"

namespace vestral::sidecar {

using desktop_log::append_desktop_log_line;

// Does nothing on an empty slot. The wait after the kill reaps the process, and the reset then
// drops the port reservation and the relay along with the record. The callers here hold the mutex
// that guards the slot.
void terminate_daemon_child(std::optional<ManagedDaemon>& slot) {
    if (!slot) return;
    (void)slot->child.kill();
    (void)slot->child.wait();
    slot.reset();
}

void emit_kernel_fallback(const SidecarHost& host, const std::string& selected, const std::string& reason) {
    // Its reason is the failed start's error text.
    if (!host.emit_to_main) return;
    json::Writer w;
    w.begin_object();
    w.key("selectedBackend");
    w.string(selected);
    w.key("fallbackBackend");
    w.string("cpu");
    w.key("reason");
    w.string(reason);
    w.end_object();
    host.emit_to_main("vestral://sidecar-kernel-fallback", w.take());
}

std::expected<SpawnedDaemon, std::string> spawn_managed_daemon(DaemonSupervisor& s, const SidecarHost& host,
                                                               const std::optional<std::filesystem::path>& explicit_executable,
                                                               bool force_cpu) {
    // Read before the managed lock, which every status read takes: a keyring call may wait on an
    // unlock prompt for as long as nobody answers it.
    auto token_env = hf_token_environment(host);
    std::lock_guard managed(s.managed_mutex);
    // Checked under the lock. Shutdown sets the flag before it takes the same lock, so either this
    // spawn sees the flag or shutdown finds the new child in the slot and ends it.
    if (s.torn_down.load()) return std::unexpected(std::string(kSupervisionEndedText));
    if (s.managed) {
        append_desktop_log_line("sidecar: replacing managed daemon pid=" + std::to_string(s.managed->child.pid()) + " (" +
                                    s.managed->url +
                                    ") with a fresh spawn -- either an intentional restart or an unguarded internal "
                                    "caller superseded it",
                                false);
        // The old child goes before the new launch is resolved, so a failure further down leaves
        // no managed kernel.
        terminate_daemon_child(s.managed);
    }
    auto plan = resolve_daemon_launch(host, explicit_executable);
    if (!plan) return std::unexpected(plan.error());
    auto reserved = reserve_loopback_port();
    if (!reserved) return std::unexpected(reserved.error());
    DaemonLaunch launch;
    // Points at the local plan, which outlives the spawn call below.
    launch.plan = &*plan;
    launch.arguments = build_daemon_arguments(reserved->address, plan->default_pack, std::nullopt);
    launch.extra_env = std::move(token_env);
    if (force_cpu) launch.extra_env.emplace_back("VESTRAL_GGML_BACKEND", "cpu");
    launch.url = reserved->base_url;
    launch.token = make_instance_token();
    auto child = spawn_daemon_process(std::move(launch), "Vestral sidecar");
    if (!child) return std::unexpected(child.error());
    store_last_error(s, std::nullopt);
    // Without this move the reservation would be dropped when this function returns, while the
    // kernel may still be starting.
    child->port_hold = std::move(reserved->hold);
    // Copied out before the child moves into the slot: the caller waits for readiness without the
    // lock, and the slot may be replaced meanwhile.
    SpawnedDaemon spawned{reserved->address, child->token, child->child.pid()};
    s.managed = std::move(*child);
    return spawned;
}

namespace {

// Starts, keeps or stops the server-mode child; a failure is only recorded.
void reconcile_server_mode(DaemonSupervisor& s, const SidecarHost& host,
                           const std::optional<std::filesystem::path>& explicit_executable) {
    if (auto r = start_remote_compute_server(s, host, explicit_executable); !r) {
        store_last_error(s, "Vestral remote server failed to start: " + r.error());
    }
}

// Names the accelerator the start has to prove. No value with an empty error means a plain cpu
// start; a failed query fills error instead. A request for "cpu" is treated like no request, so
// the flag and the host's activated vendor decide.
std::optional<std::string> requested_provider(DaemonSupervisor& s, const SidecarHost& host,
                                              const std::optional<std::string>& requested_backend,
                                              std::string& error) {
    if (requested_backend && *requested_backend != "cpu") return requested_backend;
    if (!s.consult_backend_status.load() || !host.activated_backend_vendor) return std::nullopt;
    auto vendor = host.activated_backend_vendor();
    if (!vendor) {
        error = vendor.error();
        return std::nullopt;
    }
    return *vendor;
}

// A child that did not prove itself is never kept: whatever answers on its port is not trusted.
void discard_unproven_child(DaemonSupervisor& s, uint32_t pid) {
    std::lock_guard managed(s.managed_mutex);
    // The pid is compared because the wait ran without ensure_lock: another start or restart may
    // have put a newer child in the slot, and that one must stay.
    if (s.managed && s.managed->child.pid() == pid) terminate_daemon_child(s.managed);
}

// Server mode is reconciled outside the managed lock: a server start waits for its readiness
// (up to the whole ready timeout), and every status read takes that lock.
std::expected<DaemonStatus, std::string> reconcile_and_report(DaemonSupervisor& s, const SidecarHost& host,
                                                              const std::optional<std::filesystem::path>& explicit_executable,
                                                              std::optional<std::string> failed_provider) {
    reconcile_server_mode(s, host, explicit_executable);
    std::lock_guard managed(s.managed_mutex);
    auto polled = poll_daemon_exit(s);
    if (!polled) return std::unexpected(polled.error());
    // The kernel may have gone while server mode was reconciled. That is reported as a status with
    // the last error, not as a failed call.
    if (!*polled) {
        desktop::DaemonStatusView view;
        view.last_error = read_last_error(s);
        return DaemonStatus{std::move(view), std::nullopt};
    }
    (*polled)->failed_provider = std::move(failed_provider);
    return std::move(**polled);
}

void report_transition(DaemonSupervisor& s, bool starting) {
    if (s.on_transition) s.on_transition(starting);
}

std::expected<DaemonStatus, std::string> start_or_reuse(DaemonSupervisor& s, const SidecarHost& host,
                                                        const std::optional<std::filesystem::path>& explicit_executable,
                                                        const std::optional<std::string>& requested_backend) {
    // Held from the check through the spawn, so two simultaneous starts cannot both find the slot
    // empty; the second finds the first one's child.
    std::unique_lock ensure(s.ensure_lock);
    bool running = false;
    {
        std::lock_guard managed(s.managed_mutex);
        auto polled = poll_daemon_exit(s);
        if (!polled) return std::unexpected(polled.error());
        running = s.managed.has_value();
    }
    // An existing child is reused as it is: the requested backend is not looked at, and only
    // server mode is brought up to date.
    if (running) return reconcile_and_report(s, host, explicit_executable, std::nullopt);
    auto home = config::resolve_home_dir();
    std::string status_error;
    auto provider = requested_provider(s, host, requested_backend, status_error);
    if (!status_error.empty()) return std::unexpected(status_error);

    // Both values are read before the latch is set, which is why force_cpu tests both. With 2
    // crashes and no latch, the counter goes to 0, the latch is set and this start is forced by
    // the count. The next start reads 0 crashes but finds the latch, so it is forced as well.
    uint32_t crashes = s.consecutive_crashes.load();
    bool latched = s.cpu_forced.load();
    if (!latched && crashes >= 2) {
        s.consecutive_crashes.store(0);
        s.cpu_forced.store(true);
        append_desktop_log_line("sidecar: 2 consecutive daemon crashes detected; forcing every respawn onto the CPU "
                                "backend for the rest of this app session (VESTRAL_GGML_BACKEND=cpu)",
                                false);
    }
    const bool force_cpu = crashes >= 2 || latched;
    auto spawned = spawn_managed_daemon(s, host, explicit_executable, force_cpu);
    if (!spawned) return std::unexpected(spawned.error());
    // Released before the wait for readiness, so another start returns the status of this child
    // instead of queueing behind it.
    ensure.unlock();
    report_transition(s, true);

    // Follows whichever child is being waited for, so that a failure discards the right one.
    uint32_t awaited = spawned->pid;
    auto outcome = await_daemon_ready(*spawned, s, home);
    // A kernel forced onto the cpu would not prove the accelerator, so the check is skipped for
    // it.
    if (outcome && provider && !force_cpu) outcome = verify_daemon_provider(*spawned, *provider, s, home);
    std::optional<std::string> failed_provider;
    // A child the exit teardown ended did not fail: the selection stays as the user left it.
    if (!outcome && provider && !s.torn_down.load()) {
        const std::string first_error = outcome.error();
        // Without an executable to fall back on, the first error stands.
        if (locate_daemon_executable(host)) {
            append_desktop_log_line("sidecar: selected kernel '" + *provider + "' did not become healthy (" +
                                        first_error + "); falling back to bundled cpu backend",
                                    false);
            // A host without this callback has nothing to deactivate, which counts as success.
            auto deactivated = host.deactivate_backend_selector ? host.deactivate_backend_selector()
                                                                : std::expected<void, std::string>{};
            if (!deactivated) {
                std::string text = "sidecar: optional selector deactivation failed; refusing to restart the neutral "
                                   "host with stale selected-provider state: " +
                                   deactivated.error();
                append_desktop_log_line(text, true);
                outcome = std::unexpected(text);
            } else {
                std::unique_lock again(s.ensure_lock);
                // The failed child is still in the slot, and this spawn ends it before starting
                // its replacement.
                auto respawned = spawn_managed_daemon(s, host, explicit_executable, force_cpu);
                again.unlock();
                if (!respawned) {
                    outcome = std::unexpected(respawned.error());
                } else {
                    awaited = respawned->pid;
                    outcome = await_daemon_ready(*respawned, s, home);
                    // The replacement has to prove that it runs on the cpu, since becoming ready
                    // alone does not show that the selection was dropped.
                    if (outcome) outcome = verify_daemon_provider(*respawned, "cpu", s, home);
                }
                // Only a fallback that works is announced, with the accelerator's error as the
                // reason. The provider is then returned so the caller can clear it from the
                // selection. If the fallback fails too, its own error is what the caller gets.
                if (outcome) {
                    emit_kernel_fallback(host, *provider, first_error);
                    failed_provider = *provider;
                }
            }
        }
    }
    if (!outcome) {
        discard_unproven_child(s, awaited);
        store_last_error(s, outcome.error());
        return std::unexpected(outcome.error());
    }
    // A start that passed its checks ends the crash streak; the cpu latch stays set.
    s.consecutive_crashes.store(0);
    return reconcile_and_report(s, host, explicit_executable, failed_provider);
}

}  // namespace

std::expected<DaemonStatus, std::string> ensure_daemon_running(DaemonSupervisor& s, const SidecarHost& host,
                                                               const std::optional<std::filesystem::path>& explicit_executable,
                                                               const std::optional<std::string>& requested_backend) {
    auto result = start_or_reuse(s, host, explicit_executable, requested_backend);
    // A reused child's pid is stored here as well as a new one's.
    if (result && result->view.running && result->view.pid) s.ready_pid.store(*result->view.pid);
    // Sent on success and failure alike, so a starting report made during the start is always
    // followed by its end.
    report_transition(s, false);
    return result;
}

std::expected<DaemonStatus, std::string> stop_managed_daemon(DaemonSupervisor& s) {
    desktop::DaemonStatusView view;
    {
        std::lock_guard managed(s.managed_mutex);
        terminate_daemon_child(s.managed);
        // Taken after managed_mutex, the same order as in shutdown; the reverse order in one of
        // them could deadlock.
        std::lock_guard server(s.remote_server_mutex);
        stop_remote_server(s);
        view.last_error = read_last_error(s);
    }
    // Called after both locks are released, so the callback may read the status, which takes
    // managed_mutex.
    report_transition(s, false);
    return DaemonStatus{std::move(view), std::nullopt};
}

std::expected<DaemonStatus, std::string> restart_daemon_for_backend(
    DaemonSupervisor& s, const SidecarHost& host, const std::optional<std::filesystem::path>& explicit_executable,
    const std::optional<std::string>& requested_backend) {
    // A new backend reaches the server-mode kernel only by a fresh start. Otherwise the start below
    // keeps a server that runs with today's settings: stopping it would refuse every client until
    // it answers again and load its model twice.
    if (requested_backend) {
        if (auto stopped = stop_managed_daemon(s); !stopped) return stopped;
    } else {
        std::lock_guard managed(s.managed_mutex);
        // Only the managed child ends here. The slot is then empty, so the start below spawns a
        // fresh kernel instead of reusing this one.
        terminate_daemon_child(s.managed);
    }
    return ensure_daemon_running(s, host, explicit_executable, requested_backend);
}

void shutdown_daemon_supervisor(DaemonSupervisor& s) {
    // Set before any child is ended, so a start that fails because of it neither falls back to the
    // cpu nor deactivates the user's selection.
    s.torn_down.store(true);
    {
        // Ending the child ends the wait of its start, which holds the locks below.
        std::lock_guard starting(s.starting_server_mutex);
        terminate_daemon_child(s.starting_server);
    }
    std::lock_guard managed(s.managed_mutex);
    std::lock_guard server(s.remote_server_mutex);
    terminate_daemon_child(s.managed);
    stop_remote_server(s);
}

void resume_daemon_supervision(DaemonSupervisor& s) {
    // The lock keeps the flag from changing between a spawn's check and the moment its child is
    // stored.
    std::lock_guard managed(s.managed_mutex);
    s.torn_down.store(false);
}

std::expected<DaemonStatus, std::string> read_daemon_status(DaemonSupervisor& s) {
    std::lock_guard managed(s.managed_mutex);
    auto polled = poll_daemon_exit(s);
    if (!polled) return std::unexpected(polled.error());
    // Polling first means an exit is noticed by the read itself. A kernel that is not running is a
    // normal answer carrying the last error.
    if (*polled) return std::move(**polled);
    desktop::DaemonStatusView view;
    view.last_error = read_last_error(s);
    return DaemonStatus{std::move(view), std::nullopt};
}

std::expected<DaemonEndpoint, std::string> managed_daemon_endpoint(DaemonSupervisor& s) {
    std::lock_guard managed(s.managed_mutex);
    auto polled = poll_daemon_exit(s);
    if (!polled) return std::unexpected(polled.error());
    if (!*polled) return std::unexpected(std::string("Vestral sidecar is not running."));
    const auto& view = (*polled)->view;
    // An endpoint needs the url, token and pid together; if one is absent, the caller gets the
    // last error, or the plain text when none is recorded.
    if (view.running && view.url && view.token && view.pid) return DaemonEndpoint{*view.url, *view.token, *view.pid};
    return std::unexpected(view.last_error.value_or("Vestral sidecar is not running."));
}

}  // namespace vestral::sidecar
