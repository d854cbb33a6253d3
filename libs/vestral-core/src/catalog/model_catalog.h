#pragma once
// The signed model catalog document: the models and capability packs that can be pulled, the
// accelerator backend packs on offer, the approved execution configurations and the display
// names of language codes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/catalog_backend.h"
#include "catalog/catalog_execution_approval.h"
#include "catalog/catalog_model.h"
#include "json/record.h"

namespace vestral::catalog {

struct CatalogLanguageLabel {
    std::string en;
    std::string zh_cn;
    bool operator==(const CatalogLanguageLabel&) const = default;

    static constexpr auto json_record =
        json::record("CatalogLanguageLabel", json::lenient, json::field("en", &CatalogLanguageLabel::en),
                     json::field("zh-CN", &CatalogLanguageLabel::zh_cn));
};

struct ModelCatalog {
    uint32_t schema_version = 0;
    std::string generated_at;
    std::string catalog_url;
    std::vector<CatalogModel> models;
    std::vector<backend::CatalogBackend> backends;
    std::optional<CatalogExecutionApprovalSet> execution_approvals;
    std::map<std::string, CatalogLanguageLabel> language_labels;

    using C = ModelCatalog;
    static constexpr auto json_record = json::record(
        "ModelCatalog", json::lenient, json::field("schema_version", &C::schema_version),
        json::field("generated_at", &C::generated_at), json::field("catalog_url", &C::catalog_url),
        json::field("models", &C::models), json::field("backends", &C::backends, json::defaulted()),
        json::field("execution_approvals", &C::execution_approvals),
        json::field("language_labels", &C::language_labels, json::defaulted()));
};

}  // namespace vestral::catalog
