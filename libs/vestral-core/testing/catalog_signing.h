#pragma once
// Signing catalogs in tests: a fresh Ed25519 key pair and signature manifests for given catalog
// bytes, written pretty-printed as the published manifests are.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_signature_manifest.h"

namespace vestral::testing {

class CatalogSigningKey {
public:
    CatalogSigningKey();  // a new random key pair
    // The build's local-development key, which the built programs trust for local catalog files;
    // none when the build was configured with a key of its own.
    static std::optional<CatalogSigningKey> local_development();
    ~CatalogSigningKey();
    CatalogSigningKey(CatalogSigningKey&&) noexcept;
    CatalogSigningKey& operator=(CatalogSigningKey&&) noexcept;

    // 64 lower-case hex characters.
    std::string public_key_hex() const;
    // 128 lower-case hex characters.
    std::string sign_hex(std::string_view message) const;

    // A manifest for `catalog` under `key_id`, signed with this key; tests may change fields
    // afterwards to build invalid manifests.
    catalog::CatalogSignatureManifest sign_manifest(std::string_view catalog, std::string_view catalog_url,
                                                    std::uint64_t epoch, std::string_view key_id) const;
    // The same, as text.
    std::string manifest_text(std::string_view catalog, std::string_view catalog_url, std::uint64_t epoch,
                              std::string_view key_id) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// Two-space pretty JSON with the keys in their declared order.
std::string manifest_json(const catalog::CatalogSignatureManifest& manifest);

}  // namespace vestral::testing
