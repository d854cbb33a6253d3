#pragma once
// The catalog behind the tray's model menu, from the same source the kernels are given.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "catalog/model_catalog.h"
#include "catalog_sync/catalog_http.h"
#include "sidecar/launch_plan.h"

namespace vestral::catalog_sync {

// No source gives nothing; a URL source may reach the network; an error is its display text.
std::expected<std::optional<catalog::ModelCatalog>, std::string> load_catalog_for_tray(
    const catalog::CatalogTrust& trust, const CatalogClientSettings& client, const std::filesystem::path& home,
    const sidecar::CatalogSourceEnv& source);

}  // namespace vestral::catalog_sync
