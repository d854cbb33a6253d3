/*
 * Supplies the trust values fixed by the build through one shared object, and derives the catalog
 * address and the key lists from whichever CatalogTrust they are called on.
 */
#include "catalog/catalog_trust.h"

#include "catalog/model_hosting.h"
#include "catalog/embedded_catalog.h"

namespace vestral::catalog {

std::string CatalogTrust::default_catalog_url() const { return default_origin + "/v1/catalog.json"; }

std::vector<TrustedCatalogKey> CatalogTrust::production_keys() const {
    return {{std::string(kProductionCatalogKeyId), production_public_key_hex}};
}

std::vector<TrustedCatalogKey> CatalogTrust::all_keys() const {
    return {{std::string(kProductionCatalogKeyId), production_public_key_hex},
            {std::string(kLocalDevCatalogKeyId), local_dev_public_key_hex}};
}

const CatalogTrust& built_in_catalog_trust() {
    // Built on the first call and then kept, so callers may hold the returned reference.
    static const CatalogTrust trust{
        .production_public_key_hex = VESTRAL_CATALOG_PRODUCTION_KEY,
        .local_dev_public_key_hex = VESTRAL_CATALOG_LOCAL_DEV_KEY,
        .default_origin = VESTRAL_CATALOG_ORIGIN,
        .mirror_origin = VESTRAL_CATALOG_MIRROR_ORIGIN,
        .repository_resolve_prefix = "https://" + std::string(kModelHostingHost) + "/Vestral/catalog/resolve/main/",
        .embedded_catalog = std::string(embedded_catalog_text()),
        .embedded_manifest = std::string(embedded_catalog_manifest_text()),
    };
    return trust;
}

}  // namespace vestral::catalog
