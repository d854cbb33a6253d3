/*
 * Loads the catalog for the tray from whichever source the variant holds, a URL or a seeded file,
 * and turns a load error into its display text.
 */
#include "catalog_sync/tray_catalog.h"

#include "catalog/catalog_resolution.h"
#include "catalog_sync/catalog_from_url.h"

namespace vestral::catalog_sync {

std::expected<std::optional<catalog::ModelCatalog>, std::string> load_catalog_for_tray(
    const catalog::CatalogTrust& trust, const CatalogClientSettings& client, const std::filesystem::path& home,
    const sidecar::CatalogSourceEnv& source) {
    std::expected<catalog::ModelCatalog, catalog::CatalogError> loaded;
    if (const auto* url = std::get_if<sidecar::CatalogUrlSource>(&source)) {
        loaded = load_catalog_from_url(trust, client, url->url, home);
    } else if (const auto* seeded = std::get_if<sidecar::SeededCatalogSource>(&source)) {
        loaded = catalog::catalog_of(catalog::load_catalog_from_file(trust, seeded->file, seeded->identity, home));
    } else {
        // This is a success holding an empty optional, so callers must test for the value as well
        // as for an error.
        return std::nullopt;
    }
    if (!loaded) return std::unexpected(catalog::fmt_catalog_error(loaded.error()));
    return std::move(*loaded);
}

}  // namespace vestral::catalog_sync
