/*
 * Turns the environment's catalog setting into a loaded catalog; a file source is final, so its
 * load error goes to the caller and the URL is not tried.
 */
#include "kernel_catalog.h"

#include "catalog/catalog_resolution.h"

namespace vestral::kernel {

std::expected<catalog::SignedCatalog, catalog::CatalogError> load_kernel_catalog(const catalog::CatalogTrust& trust,
                                                                                 const std::filesystem::path& home) {
    auto source = catalog::catalog_file_env();
    if (auto* file = std::get_if<catalog::CatalogFileSource>(&source)) {
        return catalog::load_catalog_from_file(trust, file->file, file->identity, home);
    }
    // A warning is printed but does not end the load, which goes on to the catalog URL.
    if (auto* warning = std::get_if<std::string>(&source)) catalog::print_catalog_warning(*warning);
    return catalog::resolve_catalog_offline(trust, catalog::catalog_url_env(), home);
}

}  // namespace vestral::kernel
