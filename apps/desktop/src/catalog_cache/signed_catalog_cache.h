#pragma once
// The desktop's view of the signed catalog cache in the home directory: which catalog is
// active, and seeding the cache from the catalog shipped with the application when that one is
// newer or the cache is unusable.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog_signature.h"
#include "catalog/catalog_trust.h"

namespace vestral::catalog_cache {

struct SignedCatalogFile {
    std::filesystem::path path;
    std::string catalog;
    // Absent only for a shipped catalog served unverified because nothing better exists.
    std::optional<catalog::VerifiedCatalogSignature> signature;
};

// The file and the manifest beside it, verified with the production key for the default
// catalog URL; nothing on any failure. No epoch floor check.
std::optional<SignedCatalogFile> read_signed_catalog_file(const catalog::CatalogTrust& trust,
                                                          const std::filesystem::path& path);

struct CatalogIdentity {
    std::uint64_t epoch = 0;
    std::string sha256;
    bool operator==(const CatalogIdentity&) const = default;
};
std::optional<CatalogIdentity> cached_catalog_identity(const catalog::CatalogTrust& trust,
                                                       const std::filesystem::path& cache_folder);

// The stored floor for seeding: unreadable means no floor, unparsable means the largest value.
std::optional<std::uint64_t> seeding_epoch_floor(const std::filesystem::path& cache_folder);

std::expected<SignedCatalogFile, std::string> seed_signed_catalog_cache(
    const catalog::CatalogTrust& trust, const std::filesystem::path& cache_folder,
    const std::optional<std::filesystem::path>& shipped_catalog);

}  // namespace vestral::catalog_cache
