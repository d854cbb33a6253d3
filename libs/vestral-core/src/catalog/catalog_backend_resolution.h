#pragma once
// Finding backend packs in the signed catalog: the entry a record names, whether this build is
// new enough for it, and the one entry that fits a vendor, this build's host ABI, a device target
// and a driver. Every answer is an independent copy; the catalog is never changed.
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "backend/backend_host_abi.h"
#include "backend/backend_vendor.h"
#include "backend/catalog_backend.h"
#include "catalog/catalog_error.h"
#include "catalog/model_catalog.h"

namespace vestral::catalog {

// This build's release number against an entry's min_cli_version; a text that does not read as
// a release version is refused like a newer one.
bool build_meets_min_cli_version(std::string_view required);

// Success when any candidate accepts this build, else NewerBuildNeeded for the candidate with
// the smallest identifier.
std::expected<void, BackendSelectionError> require_build_compatible_pack(
    std::span<const backend::CatalogBackend* const> candidates);

// The first entry whose id equals the trimmed identifier byte for byte.
std::expected<backend::CatalogBackend, BackendSelectionError> resolve_catalog_backend(const ModelCatalog& catalog,
                                                                                      std::string_view identifier);

std::expected<backend::CatalogBackend, BackendSelectionError> select_compatible_backend_pack(
    const ModelCatalog& catalog, backend::BackendVendor vendor, const backend::BackendHostAbi& host_abi,
    std::optional<std::string_view> device_target, std::optional<std::string_view> driver_api_version);

}  // namespace vestral::catalog
