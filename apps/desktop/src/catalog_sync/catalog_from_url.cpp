/*
 * Turns a catalog URL into a parsed catalog by fetching, verifying, parsing and then storing it,
 * in that order. A failed fetch or parse goes to the fallback instead, except when the client was
 * stopped.
 */
#include "catalog_sync/catalog_from_url.h"

#include "catalog/catalog_resolution.h"
#include "catalog_sync/catalog_fetch.h"

namespace vestral::catalog_sync {

std::expected<catalog::ModelCatalog, catalog::CatalogError> load_catalog_from_url(
    const catalog::CatalogTrust& trust, const CatalogClientSettings& client, const std::optional<std::string>& url,
    const std::filesystem::path& cache_folder) {
    const std::string location = url ? *url : trust.default_catalog_url();
    const std::filesystem::path cache_path = cache_folder / catalog::kCatalogFileName;
    // The original error is passed along, so the fallback knows why the fetched catalog was not
    // used.
    auto fall_back = [&](const catalog::CatalogError& error) {
        return catalog::catalog_of(catalog::fall_back_catalog(trust, location, cache_folder, cache_path, error));
    };
    auto fetched = fetch_verified_catalog(trust, client, location, cache_folder);
    // A fetch stopped at exit is no failure of the source: nothing falls back, nothing is marked degraded.
    if (!fetched && client.stop->load()) return std::unexpected(std::move(fetched.error()));
    if (!fetched) return fall_back(fetched.error());
    auto parsed = catalog::parse_verified_catalog(location, fetched->catalog, fetched->signature.key_id);
    if (!parsed) return fall_back(parsed.error());
    // Stored only after parsing succeeded: a correctly signed catalog that does not parse never
    // replaces the cached one.
    catalog::persist_catalog_cache(cache_folder, cache_path, fetched->catalog, fetched->manifest, fetched->signature,
                                   true);
    catalog::clear_catalog_degraded(cache_folder);
    return std::move(*parsed);
}

}  // namespace vestral::catalog_sync
