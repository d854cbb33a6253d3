#pragma once
// One exact way of running one model pack, as one approval cell and one of its activation modes
// name it, and the errors of capability approval.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "catalog/catalog_execution_approval.h"

namespace vestral::catalog {

struct ExactExecutionCandidate {
    std::string pack_content_sha256;
    std::string family;
    std::string model_id;
    std::string quant;
    std::string topology;
    ApprovalProvider provider = ApprovalProvider::Unrecognized;
    std::string device_target;
    std::optional<std::string> approved_target_set_sha256;
    ApprovalPlacement placement = ApprovalPlacement::Unrecognized;
    ApprovalOutputPlan output_plan = ApprovalOutputPlan::Unrecognized;
    ApprovalReuseMode reuse_mode = ApprovalReuseMode::Unrecognized;
    ApprovalCaptureMode capture_mode = ApprovalCaptureMode::Unrecognized;
    ApprovalSchedulerMode scheduler_mode = ApprovalSchedulerMode::Unrecognized;
    std::uint64_t evidence_revision = 0;
    ApprovalActivationMode activation_mode = ApprovalActivationMode::Unrecognized;
    bool operator==(const ExactExecutionCandidate&) const = default;
};

struct CapabilityApprovalError {
    struct InvalidField {
        std::string field;
    };
    struct ArtifactFieldMismatch {
        std::string field;
    };
    struct ProviderPlacementIncompatible {};
    struct DuplicateDecision {};
    struct NoApprovedCell {};
    struct RevokedByTombstone {
        std::string tombstone;
    };

    std::variant<InvalidField, ArtifactFieldMismatch, ProviderPlacementIncompatible, DuplicateDecision, NoApprovedCell,
                 RevokedByTombstone>
        kind;
};

std::string capability_approval_error_text(const CapabilityApprovalError& error);

// The first failing check, in order: digests, trimmed non-empty texts, a non-zero evidence
// revision, and a placement that suits the provider.
std::optional<CapabilityApprovalError> check_exact_candidate(const ExactExecutionCandidate& candidate);

// Copies the cell's attributes with `mode` and checks the result.
std::expected<ExactExecutionCandidate, CapabilityApprovalError> build_execution_candidate(
    const CatalogExecutionApprovalCell& cell, ApprovalActivationMode mode);

}  // namespace vestral::catalog
