#include "sidecar/boot_prewarm.h"

#include "common/env.h"
#include "desktop_log/desktop_log.h"

namespace vestral::sidecar {

using desktop_log::append_desktop_log_line;

namespace {

// The kernel an override names wins here as it does for every later start, so the prewarmed
// process is the one the front end's start would launch.
std::expected<std::filesystem::path, std::string> prewarm_executable(const SidecarHost& host) {
    if (auto overridden = env_var_non_empty("VESTRAL_DESKTOP_SIDECAR")) return std::filesystem::path(*overridden);
    return locate_daemon_executable(host);
}

}  // namespace

void boot_daemon_prewarm(const SidecarHost& host, DaemonSupervisor& s, bool consult_backend_status) {
    std::expected<DaemonStatus, std::string> result;
    {
        PermitGuard permit(s);
        if (consult_backend_status) {
            result = ensure_daemon_running(s, host, std::nullopt, std::nullopt);
        } else if (auto executable = prewarm_executable(host)) {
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
    if (host.load_kernel_selection && host.load_kernel_selection()) {
        s.consult_backend_status.exchange(true);
    } else {
        append_desktop_log_line("kernel-selection: optional accelerator remains disabled because the current core "
                                "anchor could not be persisted",
                                true);
    }
}

void start_daemon_supervision(const SidecarHost& host, DaemonSupervisor& s, bool consult_backend_status,
                              const std::function<void(std::function<void()>)>& spawn_task) {
    if (consult_backend_status) s.consult_backend_status.exchange(true);
    s.on_transition = host.refresh_tray_menu;
    start_daemon_exit_watch(s);
    spawn_task([&host, &s, consult_backend_status] { boot_daemon_prewarm(host, s, consult_backend_status); });
}

}  // namespace vestral::sidecar
