#pragma once
// Turning a pull request into the one catalog model and quantised pack to download, with
// everything the download and the local store need. Reads only the accepted catalog it is given.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog_error.h"
#include "catalog/model_catalog.h"

namespace vestral::catalog {

struct PullRequest {
    std::string target;                // "<id>" or "<id>:<quant>"; the id may be a series or catalog alias
    std::optional<std::string> quant;  // the --quant option; blank counts as absent
    std::optional<std::string> size;   // the member size within a series; blank counts as absent
};

struct CatalogPullPlan {
    std::string target;  // trimmed, as received
    std::string model_id;
    std::string family;
    std::string display_name;
    std::string quant;  // as the catalog writes it
    std::string suffix;
    std::string pull;
    std::string filename;
    std::string url;
    std::vector<CatalogMirror> mirrors;
    std::string hf_revision;
    std::string sha256;
    std::string license;
    std::string license_url;
    uint64_t size_bytes = 0;
    CatalogLicenseClass license_class = CatalogLicenseClass::Unrecognized;
};

// A memory budget of zero counts as none; with none and no quant asked for, the recommended pack.
std::expected<CatalogPullPlan, CatalogError> plan_catalog_pull(const ModelCatalog& catalog, const PullRequest& request,
                                                               std::optional<uint64_t> memory_budget);

}  // namespace vestral::catalog
