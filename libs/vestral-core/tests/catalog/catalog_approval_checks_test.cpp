/*
 * Drives the approval-set validation and the candidate builder with small edits to valid input and
 * compares the exact message. A set row gets its own valid catalog and set, edits either one and
 * goes through validate_execution_approvals; a candidate row edits a single cell and calls
 * build_execution_candidate with a mode. Both report one fault at a time, so rows with two faults
 * pin the order of the checks. Further capability errors are built by hand to check their texts.
 */
#include "catalog/catalog_approval_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalog/execution_candidate.h"
#include "catalog/model_catalog.h"
#include "catalog_fixture.h"

namespace vestral::catalog {
namespace {

using Cell = CatalogExecutionApprovalCell;
using Set = CatalogExecutionApprovalSet;

struct Row {
    const char* name;
    std::function<void(ModelCatalog&, Set&)> edit;
    std::string expected;  // "<ok>" or the message
};

// Builds fresh fixtures for each row, so no edit reaches the next one, and uses EXPECT so that a
// failing row does not stop the rest.
void run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        ModelCatalog catalog = fixture::valid_catalog();
        Set set = fixture::valid_approvals();
        row.edit(catalog, set);
        auto r = validate_execution_approvals(catalog, set);
        EXPECT_EQ(r ? "<ok>" : r.error(), row.expected) << row.name;
    }
}

// An edit of the first cell only.
std::function<void(ModelCatalog&, Set&)> cell(std::function<void(Cell&)> edit) {
    // Captures edit by value because the returned function outlives the parameter. cells[0] must
    // exist when it runs, so the set must not have been emptied before.
    return [edit](ModelCatalog&, Set& s) { edit(s.cells[0]); };
}

// The subject, the epoch and the cell list share one message, which does not tell which of them
// failed. A trailing space is enough for the subject to count as not present.
TEST(ExecutionApprovalChecks, SetFields) {
    const std::string present = "execution approvals release subject, epoch, and cells must be present";
    run({
        {"valid", [](ModelCatalog&, Set&) {}, "<ok>"},
        {"schema 2", [](ModelCatalog&, Set& s) { s.schema_version = 2; },
         "execution approvals schema 2 is unsupported"},
        {"subject with a trailing space", [](ModelCatalog&, Set& s) { s.release_subject += " "; }, present},
        {"epoch zero", [](ModelCatalog&, Set& s) { s.capability_epoch = 0; }, present},
        {"no cells", [](ModelCatalog&, Set& s) { s.cells.clear(); }, present},
        {"upper-case commit", [](ModelCatalog&, Set& s) { s.core_commit = std::string(40, 'F'); },
         "execution approvals core_commit must be lowercase 40-hex"},
        {"commit of 39", [](ModelCatalog&, Set& s) { s.core_commit.pop_back(); },
         "execution approvals core_commit must be lowercase 40-hex"},
        {"binary before matrix",
         [](ModelCatalog&, Set& s) {
             // Both digests are empty and the message names binary_sha256, so that one is checked
             // first.
             s.binary_sha256 = "";
             s.matrix_sha256 = "";
         },
         "execution approvals binary_sha256 must be lowercase 64-hex"},
        {"matrix", [](ModelCatalog&, Set& s) { s.matrix_sha256 = std::string(64, 'A'); },
         "execution approvals matrix_sha256 must be lowercase 64-hex"},
    });
}

// Words that the reader turns into Unrecognized are refused here, each field with its own message.
// The decision also governs the tombstone: Revoked needs a lowercase 64-hex digest, an activatable
// cell must have none, and QualificationOnly is refused outright.
TEST(ExecutionApprovalChecks, CellWordsAndDecision) {
    const std::string inconsistent = "execution approval decision/tombstone fields are inconsistent";
    run({
        {"unknown provider and placement", cell([](Cell& c) {
             c.provider = ApprovalProvider::Unrecognized;
             c.placement = ApprovalPlacement::Unrecognized;
         }),
         "execution approval has unknown provider"},
        {"unknown placement", cell([](Cell& c) { c.placement = ApprovalPlacement::Unrecognized; }),
         "execution approval has unknown placement"},
        {"unknown output plan", cell([](Cell& c) { c.output_plan = ApprovalOutputPlan::Unrecognized; }),
         "execution approval has unknown output plan"},
        {"unknown reuse mode", cell([](Cell& c) { c.reuse_mode = ApprovalReuseMode::Unrecognized; }),
         "execution approval has unknown reuse mode"},
        {"unknown capture mode", cell([](Cell& c) { c.capture_mode = ApprovalCaptureMode::Unrecognized; }),
         "execution approval has unknown capture mode"},
        {"unknown scheduler mode", cell([](Cell& c) { c.scheduler_mode = ApprovalSchedulerMode::Unrecognized; }),
         "execution approval has unknown scheduler mode"},
        {"qualification only", cell([](Cell& c) { c.decision = ApprovalDecision::QualificationOnly; }),
         "qualification-only or unknown decisions cannot enter ordinary execution approvals"},
        {"revoked", cell([](Cell& c) {
             c.decision = ApprovalDecision::Revoked;
             c.tombstone_sha256 = std::string(64, '9');
         }),
         "<ok>"},
        {"revoked without tombstone", cell([](Cell& c) { c.decision = ApprovalDecision::Revoked; }), inconsistent},
        {"revoked with upper-case tombstone", cell([](Cell& c) {
             // A malformed tombstone gives the same message as an absent one, not a message about
             // the form of a digest.
             c.decision = ApprovalDecision::Revoked;
             c.tombstone_sha256 = std::string(64, 'A');
         }),
         inconsistent},
        {"activatable with tombstone", cell([](Cell& c) { c.tombstone_sha256 = std::string(64, '9'); }), inconsistent},
        {"plugin digest form", cell([](Cell& c) { c.plugin_sha256 = std::string(64, 'C'); }),
         "execution approval plugin_sha256 must be lowercase 64-hex"},
    });
}

// A cell has to agree with the catalog on model and family as a pair, on the quant by its full
// name ("q8" does not find "q8_0") and on the pack digest, where case matters. Its plugin digest
// must also belong to the provider of the cell.
TEST(ExecutionApprovalChecks, CellReferences) {
    const auto plugin = [](std::string provider) {
        return "execution approval plugin does not match provider '" + provider + "'";
    };
    run({
        {"model under another family", cell([](Cell& c) { c.family = "whisper"; }),
         "execution approval references unknown model/family 'moonshine-tiny'/ 'whisper'"},
        {"quant by suffix", cell([](Cell& c) { c.quant = "q8"; }),
         "execution approval references unknown quant 'moonshine-tiny:q8'"},
        {"pack digest in upper case", cell([](Cell& c) { c.pack_content_sha256 = std::string(64, 'B'); }),
         "execution approval pack digest does not match 'moonshine-tiny:q8_0'"},
        {"metal names a backend plugin", cell([](Cell& c) { c.provider = ApprovalProvider::Metal; }), plugin("metal")},
        {"metal names the core binary", cell([](Cell& c) {
             // For Metal the plugin digest has to be that of the core binary. The row before
             // changes the provider alone, which leaves a backend plugin's digest in the cell, and
             // is refused.
             c.provider = ApprovalProvider::Metal;
             c.plugin_sha256 = fixture::kBinaryDigest;
         }),
         "<ok>"},
        {"cuda cell names an archive",
         [](ModelCatalog& m, Set& s) {
             // The digest does occur among the backend's files, but under the Archive role, which
             // does not count as a match.
             m.backends[0].files.push_back(CatalogBackendFile{
                 .filename = "v.zip", .sha256 = std::string(64, '7'), .role = BackendFileRole::Archive});
             s.cells[0].plugin_sha256 = std::string(64, '7');
         },
         plugin("cuda")},
        {"hip cell with only a cuda plugin", cell([](Cell& c) { c.provider = ApprovalProvider::Hip; }), plugin("hip")},
        {"vulkan cell matches any vulkan backend",
         [](ModelCatalog& m, Set& s) {
             // The two Vulkan backends differ in their plugin digest and the cell names the second
             // one, so the search has to go on past the first backend of the same vendor.
             auto first = fixture::valid_backend(backend::BackendVendor::Vulkan);
             auto second = first;
             second.files[0].sha256 = std::string(64, '6');
             m.backends = {first, second};
             s.cells[0].provider = ApprovalProvider::Vulkan;
             s.cells[0].plugin_sha256 = std::string(64, '6');
         },
         "<ok>"},
    });
}

// The modes are taken in list order, and the candidate for one is built and checked before the
// next is looked at. An error from the candidate check comes out with its text unchanged.
TEST(ExecutionApprovalChecks, ActivationModesAndCandidates) {
    using M = ApprovalActivationMode;
    run({
        {"no modes", cell([](Cell& c) { c.activation_modes.clear(); }),
         "execution approval must contain at least one activation mode"},
        {"auto twice", cell([](Cell& c) {
             c.activation_modes = {M::Auto, M::Auto};
         }),
         "execution approval has duplicate activation mode"},
        {"candidate of the first mode before the unknown second", cell([](Cell& c) {
             // Auto is known, so its candidate is built and fails on the empty topology before the
             // Unrecognized mode behind it is reached. With a valid topology, as in the next row,
             // the unknown mode is the error.
             c.activation_modes = {M::Auto, M::Unrecognized};
             c.topology = "";
         }),
         "capability approval field 'topology' is invalid"},
        {"unknown second mode", cell([](Cell& c) {
             c.activation_modes = {M::Auto, M::Unrecognized};
         }),
         "execution approval has unknown activation mode"},
        {"cpu_only on cuda", cell([](Cell& c) { c.placement = ApprovalPlacement::CpuOnly; }),
         "execution candidate provider and placement are incompatible"},
    });
}

// These rows call the builder without a catalog, so only the cell's own fields count. Text is
// refused when it is empty or padded, and blank covers more than ASCII: U+3000, the ideographic
// space, makes model_id invalid. An evidence revision of 0 is refused, while the fixture's 1
// passes.
TEST(ExecutionCandidate, FieldChecksInOrder) {
    const auto field = [](std::string name) { return "capability approval field '" + name + "' is invalid"; };
    struct CandidateRow {
        const char* name;
        std::function<void(Cell&)> edit;
        std::string expected;
    } rows[] = {
        {"digest of 63", [](Cell& c) { c.pack_content_sha256.pop_back(); }, field("pack_content_sha256")},
        {"family with a leading space", [](Cell& c) { c.family = " moonshine"; }, field("family")},
        {"model id blank", [](Cell& c) { c.model_id = "\u3000"; }, field("model_id")},
        {"quant empty", [](Cell& c) { c.quant = ""; }, field("quant")},
        {"device target trailing tab", [](Cell& c) { c.device_target = "sm_86\t"; }, field("device_target")},
        {"target set in upper case", [](Cell& c) { c.approved_target_set_sha256 = std::string(64, 'A'); },
         field("approved_target_set_sha256")},
        {"evidence zero", [](Cell& c) { c.evidence_revision = 0; }, field("evidence_revision")},
        {"family before topology",
         [](Cell& c) {
             // topology is cleared first but family is reported: the order of the checks decides,
             // not the order of the edits.
             c.topology = "";
             c.family = "";
         },
         field("family")},
        {"cpu with cpu_only",
         [](Cell& c) {
             // CpuOnly and Cpu belong together. The rows below split the pair, Metal with CpuOnly
             // and Cpu with Hybrid, and both are refused.
             c.provider = ApprovalProvider::Cpu;
             c.placement = ApprovalPlacement::CpuOnly;
         },
         "<ok>"},
        {"metal with cpu_only",
         [](Cell& c) {
             c.provider = ApprovalProvider::Metal;
             c.placement = ApprovalPlacement::CpuOnly;
         },
         "execution candidate provider and placement are incompatible"},
        {"cpu with hybrid",
         [](Cell& c) {
             c.provider = ApprovalProvider::Cpu;
             c.placement = ApprovalPlacement::Hybrid;
         },
         "execution candidate provider and placement are incompatible"},
        {"vulkan with hybrid",
         [](Cell& c) {
             c.provider = ApprovalProvider::Vulkan;
             c.placement = ApprovalPlacement::Hybrid;
         },
         "<ok>"},
    };
    for (const auto& row : rows) {
        Cell c = fixture::valid_cell();
        row.edit(c);
        auto r = build_execution_candidate(c, ApprovalActivationMode::Explicit);
        EXPECT_EQ(r ? "<ok>" : capability_approval_error_text(r.error()), row.expected) << row.name;
    }
    // The mode in the result is the one passed to the call, while the device target and the
    // evidence revision come from the cell.
    auto built = build_execution_candidate(fixture::valid_cell(), ApprovalActivationMode::Explicit);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->activation_mode, ApprovalActivationMode::Explicit);
    EXPECT_EQ(built->device_target, "sm_86");
    EXPECT_EQ(built->evidence_revision, 1u);
}

// The rows above do not lead to these errors, so they are built directly. A field name or
// tombstone goes into the text as given: "abc" appears although it is not a digest.
TEST(ExecutionCandidate, ErrorTexts) {
    using E = CapabilityApprovalError;
    EXPECT_EQ(capability_approval_error_text({E::ArtifactFieldMismatch{"quant"}}),
              "runtime capability artifact field 'quant' does not match the signed snapshot");
    EXPECT_EQ(capability_approval_error_text({E::DuplicateDecision{}}),
              "capability snapshot contains a duplicate decision");
    EXPECT_EQ(capability_approval_error_text({E::NoApprovedCell{}}),
              "no approved capability cell matches this exact execution candidate");
    EXPECT_EQ(capability_approval_error_text({E::RevokedByTombstone{"abc"}}),
              "the exact capability cell is revoked by tombstone abc");
}

}  // namespace
}  // namespace vestral::catalog
