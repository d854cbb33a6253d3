#pragma once
// The desktop's catalog resolution for a URL: the network first, then the cache for that URL,
// then (for the default catalog URL) the catalog compiled into the program.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/catalog_error.h"
#include "catalog/catalog_trust.h"
#include "catalog/model_catalog.h"
#include "catalog_sync/catalog_http.h"

namespace vestral::catalog_sync {

// Nothing means the default catalog URL. An accepted network catalog is cached with its
// manifest and raises the epoch floor. A fetch ended by the client's stop returns its error as
// it is: no fallback, no degraded marker.
std::expected<catalog::ModelCatalog, catalog::CatalogError> load_catalog_from_url(
    const catalog::CatalogTrust& trust, const CatalogClientSettings& client, const std::optional<std::string>& url,
    const std::filesystem::path& cache_folder);

}  // namespace vestral::catalog_sync
