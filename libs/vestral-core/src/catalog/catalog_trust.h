#pragma once
// What this build trusts for the model catalog: the two signing keys, the catalog service's
// origins, the catalog repository on the model-hosting service and the catalog compiled into the
// program. The build fixes them; tests construct their own with keys they can sign with.
#include <string>
#include <string_view>
#include <vector>

namespace vestral::catalog {

inline constexpr std::string_view kProductionCatalogKeyId = "pgtffhc-xlwhymj-f3";
inline constexpr std::string_view kLocalDevCatalogKeyId = "sweqwje-hmmcikq-yhaew-kuc-e6";
inline constexpr std::string_view kEmbeddedCatalogLabel = "<embedded catalog>";

struct TrustedCatalogKey {
    std::string key_id;
    std::string public_key_hex;  // 64 hex characters: a 32-byte Ed25519 public key
};

struct CatalogTrust {
    std::string production_public_key_hex;
    std::string local_dev_public_key_hex;
    std::string default_origin;             // "https://host", no path, no trailing slash
    std::string mirror_origin;              // same form
    std::string repository_resolve_prefix;  // "https://<hosting host>/Vestral/catalog/resolve/main/"
    // The catalog compiled into the program and its manifest; both empty when the build has none.
    std::string embedded_catalog;
    std::string embedded_manifest;

    // The default origin followed by "/v1/catalog.json".
    std::string default_catalog_url() const;
    // The production entry alone.
    std::vector<TrustedCatalogKey> production_keys() const;
    // The production entry, then the local-development entry.
    std::vector<TrustedCatalogKey> all_keys() const;
};

// The values this build was configured with.
const CatalogTrust& built_in_catalog_trust();

}  // namespace vestral::catalog
