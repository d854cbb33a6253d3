#pragma once
// The front end's two catalog commands.
#include <expected>
#include <string>

#include "catalog_sync/catalog_refresh.h"
#include "catalog_sync/desktop_catalog.h"
#include "sidecar/sidecar_host.h"

namespace vestral::catalog_sync {

// The active catalog document's JSON text, seeding the cache from the shipped catalog when
// needed. Never touches the network.
std::expected<std::string, std::string> active_catalog_json(const sidecar::SidecarHost& host,
                                                            const DesktopCatalog& catalog);

// A throttled network refresh of the cache; runs on a command task, never on the event loop.
std::expected<CatalogRefreshOutcome, std::string> refresh_model_catalog(DesktopCatalog& catalog);

}  // namespace vestral::catalog_sync
