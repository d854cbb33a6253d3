/*
 * Refuses an execution approval set unless it is well formed and refers only to things its own
 * catalog declares. validate_execution_approvals checks the set's own fields once, then runs four
 * checks on each cell, and returns the first failure as text. The order matters because later
 * checks lean on earlier ones: by the time references are looked up, the provider is a known word
 * and the plugin digest has a settled format. Neither the catalog nor the set is changed.
 */
#include "catalog/catalog_approval_checks.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "catalog/catalog_text_rules.h"
#include "catalog/execution_candidate.h"
#include "catalog/model_catalog.h"

namespace vestral::catalog {
namespace {

using Check = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// CPU and Metal map to no vendor because plugin_matches ties them to the set's own binary instead
// of a catalog pack. Unrecognized shares that result, but check_known_words refuses it before this
// runs.
std::optional<backend::BackendVendor> vendor_of(ApprovalProvider provider) {
    switch (provider) {
        case ApprovalProvider::Cuda: return backend::BackendVendor::Cuda;
        case ApprovalProvider::Hip: return backend::BackendVendor::Hip;
        case ApprovalProvider::Vulkan: return backend::BackendVendor::Vulkan;
        case ApprovalProvider::Cpu:
        case ApprovalProvider::Metal:
        case ApprovalProvider::Unrecognized: break;
    }
    return std::nullopt;
}

// A provider without a vendor must carry the set's binary_sha256 as its plugin digest. For the
// others, vendor and digest must meet in one catalog entry: a CUDA cell fails if its digest is
// found only in a HIP entry, or only on a file whose role is not Plugin.
bool plugin_matches(const ModelCatalog& catalog, const CatalogExecutionApprovalSet& set,
                    const CatalogExecutionApprovalCell& cell) {
    const auto vendor = vendor_of(cell.provider);
    if (!vendor) return cell.plugin_sha256 == set.binary_sha256;
    return std::any_of(catalog.backends.begin(), catalog.backends.end(), [&](const backend::CatalogBackend& b) {
        return b.vendor == *vendor && std::any_of(b.files.begin(), b.files.end(), [&](const CatalogBackendFile& f) {
                   return f.role == BackendFileRole::Plugin && f.sha256 == cell.plugin_sha256;
               });
    });
}

// The enumerations, in the order they are reported.
Check check_known_words(const CatalogExecutionApprovalCell& cell) {
    if (cell.provider == ApprovalProvider::Unrecognized) return fail("execution approval has unknown provider");
    if (cell.placement == ApprovalPlacement::Unrecognized) return fail("execution approval has unknown placement");
    if (cell.output_plan == ApprovalOutputPlan::Unrecognized) return fail("execution approval has unknown output plan");
    if (cell.reuse_mode == ApprovalReuseMode::Unrecognized) return fail("execution approval has unknown reuse mode");
    if (cell.capture_mode == ApprovalCaptureMode::Unrecognized)
        return fail("execution approval has unknown capture mode");
    if (cell.scheduler_mode == ApprovalSchedulerMode::Unrecognized) {
        return fail("execution approval has unknown scheduler mode");
    }
    return {};
}

Check check_decision(const CatalogExecutionApprovalCell& cell) {
    if (cell.decision != ApprovalDecision::Activatable && cell.decision != ApprovalDecision::Revoked) {
        return fail("qualification-only or unknown decisions cannot enter ordinary execution approvals");
    }
    // A revoked cell needs a tombstone of 64 lower-case hex digits. An activatable cell must have
    // none, so even a well-formed tombstone on it is refused.
    const bool consistent = cell.decision == ApprovalDecision::Revoked
                                ? cell.tombstone_sha256 && is_lower_hex_text(*cell.tombstone_sha256, 64)
                                : !cell.tombstone_sha256;
    if (!consistent) return fail("execution approval decision/tombstone fields are inconsistent");
    if (!is_lower_hex_text(cell.plugin_sha256, 64))
        return fail("execution approval plugin_sha256 must be lowercase 64-hex");
    return {};
}

// Narrows from model to quant to pack digest to plugin, so the message names the first level that
// fails. Id and family must match on the same model entry: a known id under another family counts
// as unknown.
Check check_references(const ModelCatalog& catalog, const CatalogExecutionApprovalSet& set,
                       const CatalogExecutionApprovalCell& cell) {
    const auto model = std::find_if(catalog.models.begin(), catalog.models.end(), [&](const CatalogModel& m) {
        return m.id == cell.model_id && m.family == cell.family;
    });
    if (model == catalog.models.end()) {
        return fail(
            fmt::format("execution approval references unknown model/family '{}'/ '{}'", cell.model_id, cell.family));
    }
    const auto quant = std::find_if(model->quants.begin(), model->quants.end(),
                                    [&](const CatalogQuant& q) { return q.quant == cell.quant; });
    if (quant == model->quants.end()) {
        return fail(fmt::format("execution approval references unknown quant '{}:{}'", cell.model_id, cell.quant));
    }
    if (quant->sha256 != cell.pack_content_sha256) {
        return fail(fmt::format("execution approval pack digest does not match '{}:{}'", cell.model_id, cell.quant));
    }
    if (!plugin_matches(catalog, set, cell)) {
        return fail(fmt::format("execution approval plugin does not match provider '{}'",
                                ApprovalProviderCodec::name_of(cell.provider)));
    }
    return {};
}

Check check_activation_modes(const CatalogExecutionApprovalCell& cell) {
    const auto& modes = cell.activation_modes;
    if (modes.empty()) return fail("execution approval must contain at least one activation mode");
    for (auto it = modes.begin(); it != modes.end(); ++it) {
        if (*it == ApprovalActivationMode::Unrecognized) return fail("execution approval has unknown activation mode");
        // Searches only the modes before this one, so a mode never counts as its own duplicate.
        // With modes A, B, A the third search stops at position 0 instead of 2, and the cell is
        // refused.
        if (std::find(modes.begin(), it, *it) != it) return fail("execution approval has duplicate activation mode");
        // The candidate is built only to learn whether it can be. The result is dropped and just
        // its error text is used.
        if (auto candidate = build_execution_candidate(cell, *it); !candidate) {
            return fail(capability_approval_error_text(candidate.error()));
        }
    }
    return {};
}

Check check_set_fields(const CatalogExecutionApprovalSet& set) {
    if (set.schema_version != 1)
        return fail(fmt::format("execution approvals schema {} is unsupported", set.schema_version));
    // Epoch 0 counts as missing. A set without cells is refused too, so a catalog that approves
    // nothing has to leave the whole set out.
    if (!is_trimmed_text(set.release_subject) || set.capability_epoch == 0 || set.cells.empty()) {
        return fail("execution approvals release subject, epoch, and cells must be present");
    }
    if (!is_lower_hex_text(set.core_commit, 40))
        return fail("execution approvals core_commit must be lowercase 40-hex");
    if (!is_lower_hex_text(set.binary_sha256, 64))
        return fail("execution approvals binary_sha256 must be lowercase 64-hex");
    if (!is_lower_hex_text(set.matrix_sha256, 64))
        return fail("execution approvals matrix_sha256 must be lowercase 64-hex");
    return {};
}

}  // namespace

// The set's fields go first because CPU and Metal cells are later compared with its binary_sha256.
// One bad cell fails the whole set.
Check validate_execution_approvals(const ModelCatalog& catalog, const CatalogExecutionApprovalSet& set) {
    if (auto r = check_set_fields(set); !r) return r;
    for (const auto& cell : set.cells) {
        if (auto r = check_known_words(cell); !r) return r;
        if (auto r = check_decision(cell); !r) return r;
        if (auto r = check_references(catalog, set, cell); !r) return r;
        if (auto r = check_activation_modes(cell); !r) return r;
    }
    return {};
}

}  // namespace vestral::catalog
