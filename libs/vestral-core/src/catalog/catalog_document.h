#pragma once
// Turning verified catalog bytes into the accepted catalog.
#include <expected>
#include <string_view>

#include "catalog/catalog_error.h"
#include "catalog/model_catalog.h"
#include "catalog/model_hosting.h"

namespace vestral::catalog {

// Reads the document, leaves out (and reports on standard error) the entries written for a newer
// build, then checks the schema, the models, the backends and the approval matrix in that order;
// the first failure wins. `label` names the source: it appears in a reading error, and a
// "file://" label lets backend files point at local files.
std::expected<ModelCatalog, CatalogError> load_model_catalog(std::string_view text, std::string_view label);

}  // namespace vestral::catalog
