/*
 * Moves the kernel from one backend to another and confirms the result before storing the
 * preference. An accelerated switch prepares and checks the pack, waits for running engine work,
 * activates the pack, restarts the kernel and compares the host's report with the proof. A CPU
 * switch deactivates, restarts and checks that nothing is still activated. Failures before the
 * kernel or its activation changes are simply returned; later ones first run the CPU fallback. The
 * kernel manager lock is held for the whole switch.
 */
#include "backend_manager/kernel_switch.h"

#include <mutex>

#include "backend_manager/kernel_selection_store.h"
#include "backend_manager/plugin_jobs.h"
#include "config/paths.h"
#include "records/devices_probe.h"
#include "sidecar/launch_plan.h"

namespace vestral::backend_manager {

namespace {

using desktop::BackendPluginHostStatus;
using desktop::InstalledBackendView;

// Success means only that the run returned records, so switch_to_cpu reads the topology afterwards
// to see whether an activation is left.
Managed<void> deactivate(const sidecar::SidecarHost& host) {
    auto records = run_plugin_job(host, {"deactivate"});
    if (!records) return fail_with(kinds::kIo, records.error());
    return {};
}

// False when no daemon is managed. The mutex guards `managed` during both the test and the path
// comparison.
bool managed_daemon_uses_path(sidecar::DaemonSupervisor& s, const std::filesystem::path& executable) {
    std::lock_guard lock(s.managed_mutex);
    return s.managed && s.managed->binary_path == executable;
}

bool managed_daemon_proves(sidecar::DaemonSupervisor& s, const std::string& backend) {
    auto endpoint = sidecar::managed_daemon_endpoint(s);
    if (!endpoint || !endpoint->url.starts_with("http://")) return false;
    auto devices = sidecar::probe_daemon_devices(endpoint->url.substr(7));
    return devices && desktop::probe_proves_provider(*devices, backend);
}

// Every failure once the kernel or its activation has changed runs the CPU fallback first.
template <class T>
Managed<T> after_fallback(const KernelSwitchStates& states, BackendManagerError error) {
    fall_back_to_cpu(states.host, states.supervisor);
    return std::unexpected(std::move(error));
}

// The kernel on the CPU: deactivate, restart, and check nothing accelerated is left.
Managed<BackendPluginHostStatus> switch_to_cpu(const KernelSwitchStates& states) {
    // No fallback here: the kernel has not been restarted and still runs as it did.
    if (auto deactivated = deactivate(states.host); !deactivated) return std::unexpected(deactivated.error());
    if (auto restarted = restart_kernel_with_attestation(states.host, states.supervisor, "cpu"); !restarted) {
        return after_fallback<BackendPluginHostStatus>(states, restarted.error());
    }
    auto status = read_core_topology(states.host);
    if (!status) return after_fallback<BackendPluginHostStatus>(states, manager_error(kinds::kManifestVerify, status.error()));
    if (status->activated) {
        return after_fallback<BackendPluginHostStatus>(
            states, manager_error(kinds::kManifestVerify,
                                  "open core still reported an activated GPU provider after selecting the CPU fallback"));
    }
    return std::move(*status);
}

// After a failed activate run the kernel still runs as before. A run that died after selecting
// its pack has its selection undone; otherwise the previous selection stays, so the backend the
// kernel runs on is still the one it starts on next time.
void undo_changed_selection(const sidecar::SidecarHost& host, const std::optional<desktop::ActivatedBackendView>& before) {
    // With nothing activated before and "cuda" now, the selection is undone; with the same
    // activation before and now, it stays. An unreadable topology also leads to deactivation,
    // since the old selection cannot be confirmed.
    auto now = read_core_topology(host);
    if (now && now->activated == before) return;
    (void)deactivate(host);
}

// From the verified proof to the restarted kernel whose host reports the same provider.
Managed<BackendPluginHostStatus> activate_and_restart(const KernelSwitchStates& states, const std::string& backend,
                                                      const InstalledBackendView& proof,
                                                      const std::optional<desktop::ActivatedBackendView>& before) {
    auto activated = run_plugin_job(states.host, {"activate", backend});
    // Merges a failed run and a run without a usable receipt into one error, so both get the same
    // treatment below.
    auto receipt = activated ? desktop::activation_from_records(*activated)
                             : std::expected<desktop::ActivatedBackendView, std::string>(std::unexpected(activated.error()));
    if (!receipt) {
        undo_changed_selection(states.host, before);
        return fail_with(kinds::kManifestVerify, receipt.error());
    }
    // From here on a selection has been made, so every failure goes through the CPU fallback.
    if (auto checked = check_activation_receipt(backend, proof, *receipt); !checked) {
        return after_fallback<BackendPluginHostStatus>(states, checked.error());
    }
    if (auto restarted = restart_kernel_with_attestation(states.host, states.supervisor, backend); !restarted) {
        return after_fallback<BackendPluginHostStatus>(states, restarted.error());
    }
    auto status = read_core_topology(states.host);
    if (!status) return after_fallback<BackendPluginHostStatus>(states, manager_error(kinds::kManifestVerify, status.error()));
    if (!status->activated) {
        return after_fallback<BackendPluginHostStatus>(
            states, manager_error(kinds::kManifestVerify, "the restarted host did not report the activated provider receipt"));
    }
    // The same check as on the activation's receipt, now on what the host reports after the
    // restart. The first shows that the right pack was selected, this one that the selection
    // survived the restart.
    if (auto checked = check_activation_receipt(backend, proof, *status->activated); !checked) {
        return after_fallback<BackendPluginHostStatus>(states, checked.error());
    }
    return std::move(*status);
}

}  // namespace

Managed<void> restart_kernel_with_attestation(const sidecar::SidecarHost& host, sidecar::DaemonSupervisor& supervisor,
                                              const std::string& backend) {
    // Looked up first, so a missing executable is reported while the running daemon is still
    // untouched.
    auto executable = sidecar::kernel_executable(host);
    if (!executable) return fail_with(kinds::kDaemonRestartFailed, executable.error());
    if (host.refresh_tray_menu) host.refresh_tray_menu(true);
    std::expected<sidecar::DaemonStatus, std::string> restarted;
    {
        // The block ends the permit as soon as the restart returns, before the tray is refreshed
        // and the daemon is checked.
        sidecar::PermitGuard permit(supervisor);
        restarted = sidecar::restart_daemon_for_backend(supervisor, host, std::nullopt, backend);
    }
    // Comes before the error test, so the tray leaves its restarting state after a failed restart
    // too.
    if (host.refresh_tray_menu) host.refresh_tray_menu(false);
    if (!restarted) return fail_with(kinds::kDaemonRestartFailed, restarted.error());
    // A restart that reports success is not enough: the managed daemon must run from the expected
    // executable and its device probe must prove the backend. This holds for "cpu" as well.
    if (!managed_daemon_uses_path(supervisor, *executable) || !managed_daemon_proves(supervisor, backend)) {
        return fail_with(kinds::kDaemonRestartFailed, "bundled neutral host did not attest the requested " + backend + " provider");
    }
    return {};
}

// Deactivates first, so that the restarted kernel does not start on the pack again. Both steps are
// attempted whatever the other gives, and neither result is returned.
void fall_back_to_cpu(const sidecar::SidecarHost& host, sidecar::DaemonSupervisor& supervisor) {
    (void)deactivate(host);
    (void)restart_kernel_with_attestation(host, supervisor, "cpu");
}

Managed<KernelStatus> switch_kernel_backend(const KernelSwitchStates& states, const std::string& backend, PluginCancelMark mark) {
    if (backend != "cpu" && !is_accelerated_backend(backend)) return fail_with(kinds::kUnknownBackend, unknown_backend_text(backend));
    // Applies to a switch to "cpu" too: until this flag is set, no switch is made.
    if (!states.supervisor.consult_backend_status.load()) {
        return fail_with(kinds::kCoreAnchorUnavailable,
                         "the bundled core topology has not been reconciled; CPU fallback remains active");
    }
    auto home = config::resolve_home_dir();
    if (!home) return fail_with(kinds::kIo, std::string(config::kHomeDirUnresolved));
    std::lock_guard lock(states.manager.lock);
    // Serves twice: the prepared pack is checked against this status, and its activation is what
    // undo_changed_selection compares with after a failed activate run.
    auto before = read_core_topology(states.host);
    if (!before) return fail_with(kinds::kIo, before.error());
    // Both are cleared before the kernel is restarted, so earlier crashes or a forced CPU do not
    // carry over into the requested switch.
    states.supervisor.consecutive_crashes.exchange(0);
    states.supervisor.cpu_forced.exchange(false);

    Managed<BackendPluginHostStatus> after;
    if (backend == "cpu") {
        // A restart ends whatever the running kernel is doing, so it waits for running work too.
        auto lease = engine_activity::wait_exclusive_engine_activity(states.activity);
        after = switch_to_cpu(states);
    } else {
        // Runs before the exclusive lease is taken, so engine work can go on while the pack is
        // prepared. A failed or cancelled run, or a proof that does not match, returns with the
        // kernel and its activation unchanged.
        PreparedPack proof = run_prepare_job(states.host, backend, mark);
        if (!proof) return std::unexpected(backend_error_from_failure(proof.error()));
        if (auto checked = check_prepared_provider(backend, *before, *proof); !checked) return std::unexpected(checked.error());
        auto lease = engine_activity::wait_exclusive_engine_activity(states.activity);
        after = activate_and_restart(states, backend, *proof, before->activated);
        if (after) {
            // active_backend gives "cpu" when the activation is not a valid accelerated one, so a
            // host that quietly stayed on the CPU is caught here.
            const std::string active = active_backend(*after);
            if (active != backend) {
                after = after_fallback<BackendPluginHostStatus>(
                    states, manager_error(kinds::kManifestVerify, "open core status selected " + active + " after requesting " + backend +
                                                                      "; provider activation was not accepted"));
            }
        }
    }
    if (!after) return std::unexpected(after.error());
    // Reached only after a successful switch, so a failed one keeps the earlier preference. The
    // document is read again and only `preferred` is changed, which preserves the consent and the
    // prompted backends.
    desktop::KernelShellState state = desktop::read_kernel_shell_state(*home);
    state.preferred = backend;
    if (auto written = write_kernel_shell_state(*home, state); !written) return fail_with(kinds::kIo, written.error());
    return build_kernel_status(*after, state, installed_packs_or_none(states.host));
}

Managed<KernelStatus> kernel_switch(PluginCancelMark mark, sidecar::SidecarHost& host, std::string backend,
                                    sidecar::DaemonSupervisor& supervisor, KernelManagerState& manager, engine_activity::EngineActivityRegistry& activity) {
    return switch_kernel_backend(KernelSwitchStates{host, supervisor, manager, activity}, backend, mark);
}

}  // namespace vestral::backend_manager
