#pragma once
// The load-time check of the execution approval matrix against the catalog it came with.
#include <expected>
#include <string>

#include "catalog/catalog_execution_approval.h"

namespace vestral::catalog {

struct ModelCatalog;

// The set's own fields, then each cell: known words, a decision ordinary approvals may hold, a
// model pack and plugin that this catalog declares, and one valid candidate per activation mode.
std::expected<void, std::string> validate_execution_approvals(const ModelCatalog& catalog,
                                                              const CatalogExecutionApprovalSet& set);

}  // namespace vestral::catalog
