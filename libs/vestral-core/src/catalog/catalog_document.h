#pragma once
// Reading the catalog document and refusing one whose download entries could fetch from
// anywhere but the model-hosting service, or whose backend packs are malformed.
#include <string_view>
#include <expected>

#include "backend/catalog_backend.h"
#include "catalog/catalog_error.h"
#include "catalog/model_catalog.h"

namespace vestral::catalog {

// Where pack files are downloaded from; every quant URL is pinned below this origin.
inline constexpr std::string_view kModelHostingOrigin = "https://huggingface.co/";
inline constexpr std::string_view kModelHostingHost = "huggingface.co";
// The one mirror host accepted besides the hosting service and its subdomains.
inline constexpr std::string_view kModelHostingMirrorHost = "hf-mirror.com";

// False for a backend this build cannot install: one of its files has a role it does not know.
bool catalog_backend_visible(const backend::CatalogBackend& backend);

// Reads `text`, leaves out the backends this build cannot use (noting each) and validates
// what is left. `label` names the document in a reading error.
std::expected<ModelCatalog, CatalogError> load_model_catalog(std::string_view text, std::string_view label);

}  // namespace vestral::catalog
