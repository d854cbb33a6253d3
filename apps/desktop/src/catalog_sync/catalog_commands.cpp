#include "catalog_sync/catalog_commands.h"

#include <exception>

#include "catalog_cache/signed_catalog_cache.h"
#include "common/utf8_lossy.h"
#include "config/paths.h"
#include "sidecar/launch_plan.h"

namespace vestral::catalog_sync {

std::expected<std::string, std::string> active_catalog_json(const sidecar::SidecarHost& host,
                                                            const DesktopCatalog& catalog) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    auto active = catalog_cache::seed_signed_catalog_cache(catalog.trust, *home, sidecar::shipped_catalog_path(host));
    if (!active) return std::unexpected(std::move(active.error()));
    // An unverified shipped file is served as it stands; the answer must still be valid JSON text.
    return utf8_lossy(active->catalog);
}

std::expected<CatalogRefreshOutcome, std::string> refresh_model_catalog(DesktopCatalog& catalog) {
    // A fault inside the refresh answers the invoke instead of leaving it unanswered.
    try {
        auto home = config::resolve_home_dir();
        if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
        return refresh_catalog_cache(catalog.trust, catalog.client, catalog.clock, *home);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Catalog refresh task failed: ") + e.what());
    }
}

}  // namespace vestral::catalog_sync
