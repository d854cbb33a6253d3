/*
 * Turns an approval cell and an activation mode into an execution candidate, and refuses one whose
 * fields do not hold together. The builder copies the cell first and then runs the same check that
 * callers can run on a candidate of their own. A failure travels as one alternative of the error
 * variant, which is put into words separately.
 */
#include "catalog/execution_candidate.h"

#include <array>
#include <fmt/format.h>
#include <utility>

#include "catalog/catalog_text_rules.h"
#include "common/overloaded.h"

namespace vestral::catalog {
namespace {

// CpuOnly goes with the Cpu provider alone; other placements need a recognized provider that is
// not Cpu. An unrecognized provider is turned away first, as it would otherwise count as a device.
bool placement_suits(ApprovalPlacement placement, ApprovalProvider provider) {
    if (provider == ApprovalProvider::Unrecognized) return false;
    const bool device = provider != ApprovalProvider::Cpu;
    return placement == ApprovalPlacement::CpuOnly ? !device : device;
}

}  // namespace

std::optional<CapabilityApprovalError> check_exact_candidate(const ExactExecutionCandidate& c) {
    const auto invalid = [](std::string_view field) {
        return CapabilityApprovalError{CapabilityApprovalError::InvalidField{std::string(field)}};
    };
    if (!is_lower_hex_text(c.pack_content_sha256, 64)) return invalid("pack_content_sha256");
    // Pointers avoid copying the texts, and the array order decides which bad field is reported
    // when several are.
    const std::array<std::pair<std::string_view, const std::string*>, 5> texts{{
        {"family", &c.family},
        {"model_id", &c.model_id},
        {"quant", &c.quant},
        {"topology", &c.topology},
        {"device_target", &c.device_target},
    }};
    for (const auto& [field, value] : texts) {
        if (!is_trimmed_text(*value)) return invalid(field);
    }
    // An absent target set digest is accepted; one that is present must be 64 lower-case hex
    // characters like the pack digest.
    if (c.approved_target_set_sha256 && !is_lower_hex_text(*c.approved_target_set_sha256, 64)) {
        return invalid("approved_target_set_sha256");
    }
    // Zero is the member's default, so this also catches a candidate whose revision was not filled
    // in.
    if (c.evidence_revision == 0) return invalid("evidence_revision");
    if (!placement_suits(c.placement, c.provider)) {
        return CapabilityApprovalError{CapabilityApprovalError::ProviderPlacementIncompatible{}};
    }
    return std::nullopt;
}

std::string capability_approval_error_text(const CapabilityApprovalError& error) {
    using E = CapabilityApprovalError;
    // std::visit needs a handler for each alternative and one common return type, hence the fixed
    // messages wrapped in std::string beside the fmt::format results. A new error kind needs its
    // text here.
    return std::visit(
        Overloaded{
            [](const E::InvalidField& e) { return fmt::format("capability approval field '{}' is invalid", e.field); },
            [](const E::ArtifactFieldMismatch& e) {
                return fmt::format("runtime capability artifact field '{}' does not match the signed snapshot",
                                   e.field);
            },
            [](const E::ProviderPlacementIncompatible&) {
                return std::string("execution candidate provider and placement are incompatible");
            },
            [](const E::DuplicateDecision&) {
                return std::string("capability snapshot contains a duplicate decision");
            },
            [](const E::NoApprovedCell&) {
                return std::string("no approved capability cell matches this exact execution candidate");
            },
            [](const E::RevokedByTombstone& e) {
                return fmt::format("the exact capability cell is revoked by tombstone {}", e.tombstone);
            },
        },
        error.kind);
}

std::expected<ExactExecutionCandidate, CapabilityApprovalError> build_execution_candidate(
    const CatalogExecutionApprovalCell& cell, ApprovalActivationMode mode) {
    // Designated initializers must keep the declaration order of the struct. A member left out
    // here would silently keep its default, such as Unrecognized.
    ExactExecutionCandidate candidate{
        .pack_content_sha256 = cell.pack_content_sha256,
        .family = cell.family,
        .model_id = cell.model_id,
        .quant = cell.quant,
        .topology = cell.topology,
        .provider = cell.provider,
        .device_target = cell.device_target,
        .approved_target_set_sha256 = cell.approved_target_set_sha256,
        .placement = cell.placement,
        .output_plan = cell.output_plan,
        .reuse_mode = cell.reuse_mode,
        .capture_mode = cell.capture_mode,
        .scheduler_mode = cell.scheduler_mode,
        .evidence_revision = cell.evidence_revision,
        .activation_mode = mode,
    };
    if (auto error = check_exact_candidate(candidate)) return std::unexpected(std::move(*error));
    return candidate;
}

}  // namespace vestral::catalog
