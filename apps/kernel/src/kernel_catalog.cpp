#include "kernel_catalog.h"

#include "catalog/catalog_resolution.h"
#include "common/env.h"
#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::kernel {

namespace {

// Blank or not Unicode counts as unset, so the default catalog's cache serves; a set value is
// used untrimmed.
std::optional<std::string> catalog_url_env() {
    auto url = env_var("VESTRAL_CATALOG_URL");
    if (!url || !is_valid_utf8(*url) || trim_unicode_whitespace(*url).empty()) return std::nullopt;
    return url;
}

}  // namespace

std::expected<catalog::ModelCatalog, catalog::CatalogError> load_kernel_catalog(const catalog::CatalogTrust& trust,
                                                                                const std::filesystem::path& home) {
    auto source = catalog::catalog_file_env();
    if (auto* file = std::get_if<catalog::CatalogFileSource>(&source)) {
        return catalog::load_catalog_from_file(trust, file->file, file->identity, home);
    }
    if (auto* warning = std::get_if<std::string>(&source)) catalog::print_catalog_warning(*warning);
    return catalog::resolve_catalog_offline(trust, catalog_url_env(), home);
}

}  // namespace vestral::kernel
