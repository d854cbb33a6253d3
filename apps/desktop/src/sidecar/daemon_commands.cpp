/*
 * Carries out the daemon commands by calling the supervisor and reducing its results to the views
 * the frontend gets. Commands that start or stop a kernel run inside a permit and refresh the
 * tray, while the status, endpoint and crash queries do neither.
 */
#include "sidecar/daemon_commands.h"

namespace vestral::sidecar {
namespace {

void refresh_tray(const SidecarHost& host, bool starting) {
    if (host.refresh_tray_menu) host.refresh_tray_menu(starting);
}

// Runs a start inside the permit; a fallback's failed provider is cleared from the selection.
template <class Op>
std::expected<desktop::DaemonStatusView, std::string> start_like(const SidecarHost& host, DaemonSupervisor& s, Op op) {
    // The tray shows the start before the permit is requested, so time spent getting the permit
    // counts as starting too.
    refresh_tray(host, true);
    std::expected<DaemonStatus, std::string> result;
    {
        PermitGuard permit(s);
        result = op();
    }
    // Comes before the error return, so a failed start also takes the tray out of its starting
    // state.
    refresh_tray(host, false);
    if (!result) return std::unexpected(result.error());
    // Set only when the cpu fallback succeeded; the command itself still reports success.
    if (result->failed_provider && host.clear_failed_provider_selection) {
        host.clear_failed_provider_selection(*result->failed_provider);
    }
    return result->view;
}

}  // namespace

std::expected<desktop::DaemonStatusView, std::string> daemon_start(const SidecarHost& host, DaemonSupervisor& s) {
    return start_like(host, s, [&] { return ensure_daemon_running(s, host, std::nullopt, std::nullopt); });
}

std::expected<desktop::DaemonStatusView, std::string> daemon_restart(const SidecarHost& host, DaemonSupervisor& s) {
    return start_like(host, s, [&] { return restart_daemon_for_backend(s, host, std::nullopt, std::nullopt); });
}

std::expected<desktop::DaemonStatusView, std::string> daemon_stop(const SidecarHost& host, DaemonSupervisor& s) {
    std::expected<DaemonStatus, std::string> result;
    {
        PermitGuard permit(s);
        result = stop_managed_daemon(s);
    }
    // Runs after the permit's scope has closed and before the error check, so the tray is
    // refreshed on both outcomes.
    refresh_tray(host, false);
    if (!result) return std::unexpected(result.error());
    return result->view;
}

std::expected<desktop::DaemonStatusView, std::string> daemon_status(DaemonSupervisor& s) {
    auto status = read_daemon_status(s);
    if (!status) return std::unexpected(status.error());
    return status->view;
}

std::expected<desktop::DaemonEndpointView, std::string> daemon_endpoint(DaemonSupervisor& s) {
    auto endpoint = managed_daemon_endpoint(s);
    if (!endpoint) return std::unexpected(endpoint.error());
    return desktop::DaemonEndpointView{endpoint->url, endpoint->token, endpoint->pid};
}

desktop::DaemonCrashSignalView daemon_crash_signal(DaemonSupervisor& s) {
    // Two separate atomic loads without a lock: the pair is not one snapshot.
    return desktop::DaemonCrashSignalView{last_crash_epoch_ms.load(), s.cpu_forced.load()};
}

}  // namespace vestral::sidecar
