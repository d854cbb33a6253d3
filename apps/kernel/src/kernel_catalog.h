#pragma once
// The model catalog a kernel plans its pulls against, read without the network: the local file
// the desktop names, else the signed copy cached in the home for the catalog URL it names; with
// the signed bytes it was verified from.
#include <expected>
#include <filesystem>

#include "catalog/catalog_error.h"
#include "catalog/catalog_resolution.h"
#include "catalog/catalog_trust.h"

namespace vestral::kernel {

std::expected<catalog::SignedCatalog, catalog::CatalogError> load_kernel_catalog(const catalog::CatalogTrust& trust,
                                                                                 const std::filesystem::path& home);

}  // namespace vestral::kernel
