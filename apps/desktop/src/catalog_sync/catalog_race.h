#pragma once
// Transport pairs fetched at the same time, one detached thread each: the first verified answer
// wins, and the losers run out their own time-outs in the background; those still running when the
// process ends are stopped and waited for.
#include <expected>
#include <string_view>
#include <vector>

#include "catalog_sync/catalog_fetch.h"

namespace vestral::catalog_sync {

inline constexpr std::string_view kCatalogRaceThreadName = "vestral-catalog-race";

// Without a success: the error that arrived last.
std::expected<FetchedCatalog, catalog::CatalogError> race_catalog_pairs(const catalog::CatalogTrust& trust,
                                                                        const CatalogClientSettings& client,
                                                                        std::string_view location,
                                                                        const std::vector<TransportPair>& pairs);

}  // namespace vestral::catalog_sync
