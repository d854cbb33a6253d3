/*
 * Wires up supervision at boot and then runs the first kernel start as a task, inside a permit.
 * With consult_backend_status that start asks the host which accelerator is activated. Without it
 * a plain cpu start comes first, and the selection is loaded afterwards for later starts.
 */
#include "sidecar/boot_prewarm.h"

#include "desktop_log/desktop_log.h"
#include "sidecar/launch_plan.h"

namespace vestral::sidecar {

using desktop_log::append_desktop_log_line;

void boot_daemon_prewarm(const SidecarHost& host, DaemonSupervisor& s, bool consult_backend_status) {
    std::expected<DaemonStatus, std::string> result;
    {
        PermitGuard permit(s);
        if (consult_backend_status) {
            result = ensure_daemon_running(s, host, std::nullopt, std::nullopt);
        } else if (auto executable = kernel_executable(host)) {
            // While s.consult_backend_status is false, a "cpu" request yields no provider in
            // requested_provider, so no accelerator check follows this start.
            result = ensure_daemon_running(s, host, *executable, std::string("cpu"));
        } else {
            result = std::unexpected(executable.error());
        }
    }
    if (result && result->failed_provider && host.clear_failed_provider_selection) {
        host.clear_failed_provider_selection(*result->failed_provider);
    }
    if (!result) {
        append_desktop_log_line("sidecar: boot-time daemon prewarm failed (frontend's own daemon_start will retry): " +
                                    result.error(),
                                false);
    }
    if (consult_backend_status) {
        s.consult_backend_status.exchange(true);
        return;
    }
    // Reached even when the cpu start failed: a loaded selection lets the next start consult the
    // activated backend.
    if (host.load_kernel_selection && host.load_kernel_selection()) {
        s.consult_backend_status.exchange(true);
    } else {
        append_desktop_log_line("kernel-selection: optional accelerator remains disabled because the current core "
                                "anchor could not be persisted",
                                true);
    }
}

void start_daemon_supervision(const SidecarHost& host, DaemonSupervisor& s, bool consult_backend_status,
                              const std::function<bool(std::function<void()>)>& spawn_task) {
    // Set before the task exists, because the start inside it reads this flag to find its
    // provider.
    if (consult_backend_status) s.consult_backend_status.exchange(true);
    s.on_transition = host.refresh_tray_menu;
    start_daemon_exit_watch(s);
    // The task holds host and s by reference and nobody waits for it, so both must outlive it.
    if (!spawn_task([&host, &s, consult_backend_status] { boot_daemon_prewarm(host, s, consult_backend_status); })) {
        append_desktop_log_line("sidecar: boot-time daemon prewarm failed (frontend's own daemon_start will retry): its task could not start",
                                false);
    }
}

}  // namespace vestral::sidecar
