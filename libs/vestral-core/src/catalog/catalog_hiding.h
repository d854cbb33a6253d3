#pragma once
// Entries written for a newer build: a model or backend whose enumeration words this build does
// not know is left out of the catalog, with one warning, instead of refusing the whole catalog.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/catalog_backend.h"
#include "catalog/catalog_model.h"

namespace vestral::catalog {

struct ModelCatalog;

// The host ABI description this build reads.
inline constexpr uint32_t kSupportedHostAbiSchema = 3;

// The warning that hides the entry, or nothing when this build understands it.
std::optional<std::string> catalog_model_hiding_reason(const CatalogModel& model);
std::optional<std::string> catalog_backend_hiding_reason(const backend::CatalogBackend& backend);

// Removes the hidden models, then the hidden backends, keeping the order of the rest; returns
// the warnings in that order.
std::vector<std::string> hide_unrecognized_entries(ModelCatalog& catalog);

}  // namespace vestral::catalog
