/*
 * Answers the tray's questions about the kernel, the catalog and the default model, and passes a
 * newly chosen default model on to kernel supervision. The managed states involved are looked up
 * at each call instead of being held, so a state that is not registered yields false, no value or
 * an error text, and a later call finds it once it is there.
 */
#include "startup/tray_sources.h"

#include "catalog_sync/desktop_catalog.h"
#include "catalog_sync/tray_catalog.h"
#include "desktop_shell/local_settings.h"
#include "dispatch/app.h"
#include "sidecar/daemon_supervisor.h"
#include "sidecar/default_model.h"
#include "sidecar/sidecar_host.h"

namespace vestral::desktop {

namespace {

// Searches the known words by value; a kind not among them gets the unrecognised word, so its
// model still reaches the tray.
std::string_view catalog_model_kind_text(catalog::CatalogModelKind kind) {
    for (const auto& word : catalog::CatalogModelKindWords::known) {
        if (word.value == kind) return word.name;
    }
    return catalog::CatalogModelKindWords::unrecognised.name;
}

}  // namespace

std::optional<std::map<std::string, std::string>> DesktopTraySources::local_settings(const std::filesystem::path& home) {
    return desktop_local_settings_path(home);
}

bool DesktopTraySources::kernel_running() {
    auto* supervisor = app_.states().try_get<sidecar::DaemonSupervisor>();
    if (supervisor == nullptr) return false;
    auto status = sidecar::read_daemon_status(*supervisor);
    // A status that could not be read counts as not running.
    return status && status->view.running;
}

std::optional<std::vector<tray_menu::TrayCatalogModel>> DesktopTraySources::catalog_models(const std::filesystem::path& home) {
    auto* catalog = app_.states().try_get<catalog_sync::DesktopCatalog>();
    auto* host = app_.states().try_get<sidecar::SidecarHost>();
    if (catalog == nullptr || host == nullptr) return std::nullopt;
    auto loaded = catalog_sync::load_catalog_for_tray(catalog->trust, catalog->client, home,
                                                      sidecar::catalog_source_env(catalog->trust, *host));
    // A failed load and a load without a catalog both give no value, while a catalog with zero
    // models gives an empty list, so the caller can tell the two apart.
    if (!loaded || !*loaded) return std::nullopt;
    std::vector<tray_menu::TrayCatalogModel> models;
    for (const auto& model : (*loaded)->models) models.push_back({model.id, std::string(catalog_model_kind_text(model.kind))});
    return models;
}

std::optional<std::string> DesktopTraySources::committed_default_model() {
    auto* supervisor = app_.states().try_get<sidecar::DaemonSupervisor>();
    // No supervisor and no default model look alike to the caller.
    return supervisor != nullptr ? sidecar::default_model_for_tray(*supervisor) : std::nullopt;
}

std::expected<void, std::string> DesktopTraySources::sync_default_model(const std::string& reference) {
    auto* supervisor = app_.states().try_get<sidecar::DaemonSupervisor>();
    auto* host = app_.states().try_get<sidecar::SidecarHost>();
    // Both states are needed before anything is applied, so a missing one leaves the default model
    // as it was.
    if (supervisor == nullptr || host == nullptr) return std::unexpected(std::string("kernel supervision is not running"));
    return sidecar::apply_default_model(*host, *supervisor, reference);
}

}  // namespace vestral::desktop
