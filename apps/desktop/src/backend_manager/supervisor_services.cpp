/*
 * Fills the host's backend callbacks with functions that run the plugin controller or read its
 * status. The callbacks keep pointers to the host and the manager and do their work when called,
 * not when installed.
 */
#include "backend_manager/supervisor_services.h"

#include "backend_manager/backend_manager_error.h"
#include "backend_manager/kernel_selection_store.h"
#include "backend_manager/plugin_jobs.h"
#include "backend_plugin_host/plugin_host.h"
#include "desktop_log/desktop_log.h"

namespace vestral::backend_manager {

namespace {

std::expected<void, std::string> deactivate_selector(const sidecar::SidecarHost& host) {
    auto records = backend_plugin_host::run_backend_plugin_host(host, {"deactivate"});
    if (!records) return std::unexpected(records.error());
    return {};
}

// An empty optional means that nothing is activated; an error means that the status could not be
// read.
std::expected<std::optional<std::string>, std::string> activated_vendor(const sidecar::SidecarHost& host) {
    auto status = read_host_status(host);
    if (!status) return std::unexpected(status.error());
    if (!status->activated) return std::optional<std::string>();
    return std::optional<std::string>(status->activated->vendor);
}

}  // namespace

void clear_failed_provider_selection(const sidecar::SidecarHost& host, const std::string& provider) {
    // Other providers have no selection to clear, so no controller is started for them.
    if (!is_accelerated_backend(provider)) return;
    // The verb names no provider, so it turns off whichever one is active.
    auto records = run_plugin_job(host, {"deactivate"});
    if (!records) {
        desktop_log::append_desktop_log_line("kernel-selection: could not clear failed " + provider + " provider: " + records.error(),
                                             true);
    }
}

void install_backend_services(sidecar::SidecarHost& host, KernelManagerState& manager) {
    // The callbacks hold this address, so a copy of the host would still act on the original.
    const sidecar::SidecarHost* self = &host;
    host.activated_backend_vendor = [self] { return activated_vendor(*self); };
    host.deactivate_backend_selector = [self] { return deactivate_selector(*self); };
    host.clear_failed_provider_selection = [self](const std::string& provider) { clear_failed_provider_selection(*self, provider); };
    host.load_kernel_selection = [self, &manager] { return load_kernel_selection(*self, manager); };
}

}  // namespace vestral::backend_manager
