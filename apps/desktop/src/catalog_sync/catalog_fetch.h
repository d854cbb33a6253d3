#pragma once
// Fetching one catalog location with its signature manifest and verifying the pair: local
// files directly, HTTPS locations over their transport pairs, raced when there are two.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "catalog/catalog_error.h"
#include "catalog/catalog_signature.h"
#include "catalog/catalog_trust.h"
#include "catalog_sync/catalog_http.h"
#include "catalog_sync/catalog_origins.h"

namespace vestral::catalog_sync {

struct FetchedCatalog {
    std::string catalog;   // bytes exactly as read (files) or the body's UTF-8 text (HTTPS)
    std::string manifest;
    catalog::VerifiedCatalogSignature signature;
};

// A file path or file:// URL; http:// is refused without any network access.
std::expected<std::string, catalog::CatalogError> read_catalog_location(std::string_view location);

// Both bodies of one pair, verified for `location` (not for the transport URLs).
std::expected<FetchedCatalog, catalog::CatalogError> fetch_catalog_pair(const catalog::CatalogTrust& trust,
                                                                        std::string_view location,
                                                                        const CatalogClientSettings& client,
                                                                        const TransportPair& pair);

// The verified pair for `location`, checked against the epoch floor in `cache_folder` unless the
// local-development key signed it. Writes nothing.
std::expected<FetchedCatalog, catalog::CatalogError> fetch_verified_catalog(const catalog::CatalogTrust& trust,
                                                                            const CatalogClientSettings& client,
                                                                            std::string_view location,
                                                                            const std::filesystem::path& cache_folder);

}  // namespace vestral::catalog_sync
