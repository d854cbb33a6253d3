#include "startup/tray_sources.h"

#include "sidecar/daemon_supervisor.h"
#include "sidecar/default_model.h"
#include "sidecar/sidecar_host.h"
#include "startup/app.h"
#include "startup/local_settings.h"

namespace vestral::desktop {

std::optional<std::map<std::string, std::string>> DesktopTraySources::local_settings(const std::filesystem::path& home) {
    return desktop_local_settings_path(home);
}

bool DesktopTraySources::kernel_running() {
    auto* supervisor = app_.states().try_get<sidecar::DaemonSupervisor>();
    if (supervisor == nullptr) return false;
    auto status = sidecar::read_daemon_status(*supervisor);
    return status && status->view.running;
}

std::optional<std::vector<tray_menu::TrayCatalogModel>> DesktopTraySources::catalog_models(const std::filesystem::path&) {
    return std::nullopt;
}

std::optional<std::string> DesktopTraySources::committed_default_model() {
    auto* supervisor = app_.states().try_get<sidecar::DaemonSupervisor>();
    return supervisor != nullptr ? sidecar::default_model_for_tray(*supervisor) : std::nullopt;
}

std::expected<void, std::string> DesktopTraySources::sync_default_model(const std::string& reference) {
    auto* supervisor = app_.states().try_get<sidecar::DaemonSupervisor>();
    auto* host = app_.states().try_get<sidecar::SidecarHost>();
    if (supervisor == nullptr || host == nullptr) return std::unexpected(std::string("kernel supervision is not running"));
    return sidecar::apply_default_model(*host, *supervisor, reference);
}

}  // namespace vestral::desktop
