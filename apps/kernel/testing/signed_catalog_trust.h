#pragma once
// The catalog trust of a kernel under test: catalogs signed with the test's own production key,
// no local development key, and the example origins the test catalogs name.
#include "catalog/catalog_trust.h"
#include "catalog_signing.h"

namespace vestral::kernel::testing {

inline catalog::CatalogTrust catalog_trust_for(const vestral::testing::CatalogSigningKey& production) {
    return catalog::CatalogTrust{.production_public_key_hex = production.public_key_hex(),
                                 .local_dev_public_key_hex = {},
                                 .default_origin = "https://catalog.example",
                                 .mirror_origin = "https://mirror.example",
                                 .repository_resolve_prefix = {},
                                 .embedded_catalog = {},
                                 .embedded_manifest = {}};
}

}  // namespace vestral::kernel::testing
