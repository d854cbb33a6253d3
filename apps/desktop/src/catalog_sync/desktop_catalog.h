#pragma once
// The catalog facility of the running application: what it trusts, how it fetches, and the
// refresh clock. Start-up registers one with the build's values; tests make their own.
#include "catalog/catalog_trust.h"
#include "catalog_sync/catalog_http.h"
#include "catalog_sync/catalog_refresh.h"

namespace vestral::catalog_sync {

struct DesktopCatalog {
    catalog::CatalogTrust trust;
    CatalogClientSettings client;
    CatalogRefreshClock clock;

    explicit DesktopCatalog(catalog::CatalogTrust trust_in = catalog::built_in_catalog_trust(),
                            CatalogClientSettings client_in = {})
        : trust(std::move(trust_in)), client(std::move(client_in)) {}
    DesktopCatalog(catalog::CatalogTrust trust_in, CatalogClientSettings client_in, CatalogRefreshClock::Now now)
        : trust(std::move(trust_in)), client(std::move(client_in)), clock(std::move(now)) {}
};

}  // namespace vestral::catalog_sync
