/*
 * Turns catalog text into a checked ModelCatalog, or into the error of the first step that fails.
 * Decoding and hiding of unrecognised entries come first, so the later checks see only what
 * remains.
 */
#include "catalog/catalog_document.h"

#include <fmt/format.h>

#include "catalog/catalog_approval_checks.h"
#include "catalog/catalog_backend_checks.h"
#include "catalog/catalog_hiding.h"
#include "catalog/catalog_model_checks.h"
#include "common/log_redaction.h"

namespace vestral::catalog {
namespace {

std::unexpected<CatalogError> invalid(std::string message) {
    return std::unexpected(CatalogError{CatalogError::Invalid{std::move(message)}});
}

}  // namespace

std::expected<ModelCatalog, CatalogError> load_model_catalog(std::string_view text, std::string_view label) {
    auto read = json::from_text<ModelCatalog>(text);
    if (!read) return std::unexpected(CatalogError{CatalogError::Parse{std::string(label), std::move(read.error())}});
    ModelCatalog catalog = std::move(*read);

    // Printed before any check, so the warnings of a catalog refused later still reach the user.
    for (const auto& warning : hide_unrecognized_entries(catalog)) log_redaction::write_log_line("vestral: " + warning);

    // Text that does not decode is reported as a parse error, whatever schema it declares.
    if (catalog.schema_version != 1) {
        return std::unexpected(CatalogError{CatalogError::UnsupportedSchema{catalog.schema_version}});
    }
    if (auto r = check_catalog_models(catalog.models); !r) return std::unexpected(std::move(r.error()));
    if (auto r = check_catalog_backends(catalog.backends, label); !r) return invalid(std::move(r.error()));
    // Runs last because approvals refer to the models and backends checked above. A catalog
    // without approvals is accepted.
    if (catalog.execution_approvals) {
        if (auto r = validate_execution_approvals(catalog, *catalog.execution_approvals); !r) {
            return invalid(std::move(r.error()));
        }
    }
    return catalog;
}

}  // namespace vestral::catalog
