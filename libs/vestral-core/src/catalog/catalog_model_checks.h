#pragma once
// The load-time rules for model entries: each entry agrees with itself, and every pack is pinned
// to one exact download in the entry's repository at the entry's commit, with allowed mirrors
// only and a full digest. The first broken rule refuses the catalog.
#include <expected>
#include <span>
#include <string_view>

#include "catalog/catalog_error.h"
#include "catalog/catalog_model.h"

namespace vestral::catalog {

// At least one entry, then each entry in order.
std::expected<void, CatalogError> check_catalog_models(std::span<const CatalogModel> models);
std::expected<void, CatalogError> check_catalog_model(const CatalogModel& model);

// One of a translation model's language lists; `list_name` is "source_langs" or "target_langs".
std::expected<void, CatalogError> check_translation_languages(const CatalogModel& model, std::string_view list_name,
                                                              std::span<const std::string> codes);

}  // namespace vestral::catalog
