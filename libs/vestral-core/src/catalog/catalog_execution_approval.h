#pragma once
// The catalog's execution approval matrix as read: shape only. What the values must look like
// is checked where the approvals are used.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace vestral::catalog {

struct CatalogExecutionApprovalCell {
    std::string pack_content_sha256;
    std::string family;
    std::string model_id;
    std::string quant;
    std::string topology;
    std::string provider;
    std::string device_target;
    std::optional<std::string> approved_target_set_sha256;
    std::string placement;
    std::string output_plan;
    std::string reuse_mode;
    std::string capture_mode;
    std::string scheduler_mode;
    uint64_t evidence_revision = 0;
    std::vector<std::string> activation_modes;
    bool operator==(const CatalogExecutionApprovalCell&) const = default;

    using C = CatalogExecutionApprovalCell;
    static constexpr auto json_record = json::record(
        "CatalogExecutionApprovalCell", json::lenient, json::field("pack_content_sha256", &C::pack_content_sha256),
        json::field("family", &C::family), json::field("model_id", &C::model_id), json::field("quant", &C::quant),
        json::field("topology", &C::topology), json::field("provider", &C::provider),
        json::field("device_target", &C::device_target),
        json::field("approved_target_set_sha256", &C::approved_target_set_sha256),
        json::field("placement", &C::placement), json::field("output_plan", &C::output_plan),
        json::field("reuse_mode", &C::reuse_mode), json::field("capture_mode", &C::capture_mode),
        json::field("scheduler_mode", &C::scheduler_mode), json::field("evidence_revision", &C::evidence_revision),
        json::field("activation_modes", &C::activation_modes));
};

struct CatalogExecutionApprovalSet {
    uint32_t schema_version = 0;
    std::string release_subject;
    std::string core_commit;
    std::string binary_sha256;
    std::string matrix_sha256;
    uint64_t capability_epoch = 0;
    std::vector<CatalogExecutionApprovalCell> cells;
    bool operator==(const CatalogExecutionApprovalSet&) const = default;

    using S = CatalogExecutionApprovalSet;
    static constexpr auto json_record = json::record(
        "CatalogExecutionApprovalSet", json::lenient, json::field("schema_version", &S::schema_version),
        json::field("release_subject", &S::release_subject), json::field("core_commit", &S::core_commit),
        json::field("binary_sha256", &S::binary_sha256), json::field("matrix_sha256", &S::matrix_sha256),
        json::field("capability_epoch", &S::capability_epoch), json::field("cells", &S::cells));
};

}  // namespace vestral::catalog
