/*
 * Checks the vocabulary that memory admission uses to report results: numeric codes turned into
 * variants, terminal outcomes built from receipts, and the exact text of each error. An outcome is
 * built from a status, a mutation proof, a release proof and evidence; the builder normalizes
 * these, and the poison and severity rules then read the result. Admission errors are also passed
 * through the stage-failure capture, which has to be in place before an error is noted. Texts are
 * compared literally, so rewording a message or reordering its values breaks these tests.
 */
#include <gtest/gtest.h>

#include "runtime_vocabulary/stage_failure.h"
#include "ledger_fixture.h"
#include "memory_admission/admission_errors.h"
#include "memory_admission/backend_memory_abi.h"

namespace vestral::memory_admission::test {
namespace {

// Only the health is set; the other fields keep their defaults, so differences between outcomes
// come from health alone.
SafeBackendMemoryReceipt receipt_with(DeviceHealth health) {
    SafeBackendMemoryReceipt r;
    r.device_health = health;
    return r;
}

// Fixes the identity and the stage so that a test names only what affects the result. The last
// argument counts backends that gave no receipt.
BackendTerminalOutcome outcome(std::vector<SafeBackendMemoryReceipt> receipts, int32_t status, MutationProof mutation,
                               ReleaseProof proof, uint64_t unavailable = 0) {
    return build_backend_terminal_outcome({BackendProvider::Cuda, "GPU-1", std::nullopt},
                                          {std::move(receipts), unavailable}, TerminalStage::EngineOwnedCommit, status,
                                          mutation, proof);
}

TEST(AdmissionVocabulary, CodesMapToTheirVariants) {
    EXPECT_EQ(memory_kind_from_code(1), (MemoryKind{MemoryKindName::DeviceLocal}));
    EXPECT_EQ(memory_kind_from_code(4), (MemoryKind{MemoryKindName::Unified}));
    // An unrecognized code keeps its raw value in the variant, so it stays visible in diagnostics
    // instead of collapsing into a plain Unknown.
    EXPECT_EQ(memory_kind_from_code(9), (MemoryKind{MemoryKindName::Unknown, 9}));
    // Health 3 is the last code with a name tested here; 4 already falls through to Unknown.
    EXPECT_EQ(debug_form(device_health_from_code(4)), "Unknown(4)");
    EXPECT_EQ(debug_form(device_health_from_code(3)), "DeviceLost");
    EXPECT_EQ(debug_form(backend_status_from_code(-2)), "Capacity");
    EXPECT_EQ(debug_form(backend_status_from_code(5)), "Unknown(5)");
    // Zero is not a known plan commit status, although a backend status of 0 counts as success in
    // the poison table below. The code tables are separate and must not be swapped.
    EXPECT_EQ(debug_form(plan_commit_status_from_code(0)), "Unknown(0)");
    EXPECT_EQ(debug_form(plan_commit_status_from_code(3)), "DeviceLost");
}

// Missing evidence must never look healthy. The builder adjusts the evidence, the health and the
// release proof it is given, and each block below pins one of those adjustments.
TEST(TerminalOutcome, HealthIsTheWorstReceiptAndEmptyEvidenceIsIncomplete) {
    auto empty = outcome({}, 2, MutationProof::ProvenUnchanged, ReleaseProof::Proven);
    // No receipts and a count of 0 would claim complete evidence, so the builder raises the count
    // to 1. The call below passes 2 and keeps 2, so the count is a minimum of one rather than an
    // addition.
    EXPECT_EQ(empty.evidence.unavailable_backend_count, 1u);
    EXPECT_EQ(debug_form(empty.device_health), "Unavailable");
    EXPECT_EQ(empty.release_proof, ReleaseProof::NotRequired);  // nothing may have changed
    EXPECT_EQ(outcome({}, 2, MutationProof::ProvenUnchanged, ReleaseProof::Proven, 2).evidence.unavailable_backend_count, 2u);

    // The worst receipt sits in the middle, so taking the first or the last one would fail.
    // Unknown(7) outranks both Degraded and Unavailable.
    auto worst = outcome({receipt_with({DeviceHealthName::Degraded}), receipt_with({DeviceHealthName::Unknown, 7}),
                          receipt_with({DeviceHealthName::Unavailable})},
                         2, MutationProof::MayHaveMutated, ReleaseProof::Unproven);
    EXPECT_EQ(debug_form(worst.device_health), "Unknown(7)");
    EXPECT_EQ(worst.release_proof, ReleaseProof::Unproven);
    // The only receipt is healthy, but one backend did not report, and that alone lowers the
    // overall health to Unavailable.
    auto partial = outcome({receipt_with({DeviceHealthName::Healthy})}, 2, MutationProof::ProvenUnchanged,
                           ReleaseProof::NotRequired, 1);
    EXPECT_EQ(debug_form(partial.device_health), "Unavailable");
}

// Success wins over everything, even a quarantined device with an unproven release. A lost device,
// an unknown status or an unproven release poisons whatever the health. Quarantine poisons a
// failed execution but not a cancellation.
TEST(TerminalOutcome, PoisonRulesAndSeverity) {
    const auto quarantined = receipt_with({DeviceHealthName::Quarantined});
    const auto healthy = receipt_with({DeviceHealthName::Healthy});
    struct Case {
        const char* name;
        BackendTerminalOutcome outcome;
        bool poisons;
        // Ranks outcomes: 0 for success, 1 for cancellation, 2 for a failed execution that leaves
        // the runner usable, and 3 in exactly the rows that poison it.
        uint8_t severity;
    } cases[] = {
        {"success", outcome({quarantined}, 0, MutationProof::MayHaveMutated, ReleaseProof::Unproven), false, 0},
        {"device lost", outcome({healthy}, 3, MutationProof::ProvenUnchanged, ReleaseProof::NotRequired), true, 3},
        {"unknown status", outcome({healthy}, 9, MutationProof::ProvenUnchanged, ReleaseProof::NotRequired), true, 3},
        {"cancelled on a quarantined device", outcome({quarantined}, 1, MutationProof::MayHaveMutated, ReleaseProof::Proven), false, 1},
        {"cancelled unchanged on a quarantined device", outcome({quarantined}, 1, MutationProof::ProvenUnchanged, ReleaseProof::NotRequired),
         false, 1},
        {"execution on a quarantined device", outcome({quarantined}, 2, MutationProof::MayHaveMutated, ReleaseProof::Proven), true, 3},
        {"unproven release", outcome({healthy}, 1, MutationProof::MayHaveMutated, ReleaseProof::Unproven), true, 3},
        {"healthy execution", outcome({healthy}, 2, MutationProof::ProvenUnchanged, ReleaseProof::NotRequired), false, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_outcome_poisons_runner(c.outcome), c.poisons) << c.name;
        EXPECT_EQ(outcome_severity(c.outcome), c.severity) << c.name;
    }
}

TEST(TerminalOutcome, DebugForm) {
    // Passes an explicit domain list, which prints as Exact([...]), and empty evidence. The
    // Unproven argument comes out as NotRequired because the mutation is ProvenUnchanged.
    BackendTerminalOutcome o = build_backend_terminal_outcome(
        {BackendProvider::Vulkan, "GPU-1", std::vector<MemoryDomain>{device("gpu-1", 0)}}, {}, TerminalStage::SchedulerPlanCommit,
        -2, MutationProof::ProvenUnchanged, ReleaseProof::Unproven);
    EXPECT_EQ(debug_form(o),
              "BackendTerminalOutcome { stage: SchedulerPlanCommit, identity: BackendTerminalIdentity { provider: Vulkan, "
              "stable_device_id: \"GPU-1\", resource_domains: Exact([DedicatedDevice { physical_device: "
              "PhysicalDeviceKey(\"gpu-1\"), heap_index: 0 }]) }, status: Capacity, mutation: ProvenUnchanged, "
              "device_health: Unavailable, release_proof: NotRequired, evidence: BackendTerminalEvidence { receipts: [], "
              "unavailable_backend_count: 1 } }");
}

// The meaning of each position in values depends on the error kind, so the order in these
// initializers is part of what is tested.
TEST(AdmissionErrors, Texts) {
    using A = NativeMemoryAdmissionError::Kind;
    // Flags print as eight hexadecimal digits with leading zeros: 0x1f becomes 0x0000001f.
    NativeMemoryAdmissionError flags{.kind = A::InvalidConfidenceFlags, .values = {0x1f}};
    // The first value is a flag word printed in hexadecimal, the second a request count printed in
    // decimal.
    NativeMemoryAdmissionError residual{.kind = A::UnpricedResidualUncertainty, .text = "g", .values = {0xab, 3}};
    // The four values are health, status, native error and quarantine generation, in that order.
    // The middle two are negative here to show that the sign survives formatting.
    NativeMemoryAdmissionError unhealthy{.kind = A::UnhealthyBackend, .text = "g", .values = {3, -1, -7, 2}};
    NativeMemoryAdmissionError missing{.kind = A::PostAllocationDomainMissing, .domain = device("gpu-1", 2)};
    NativeMemoryTransactionError mismatch{.kind = NativeMemoryTransactionError::Kind::OwnershipMismatch,
                                          .required = RequestOwnership::BackendPrivate,
                                          .received = RequestOwnership::EngineOwned};
    // This kind adds no wording of its own; the text is that of the nested transaction error.
    NativeMemoryAdmissionError transaction{.kind = A::Transaction, .transaction = mismatch};
    EXPECT_EQ(flags.to_string(), "native memory claim has invalid confidence flags 0x0000001f");
    EXPECT_EQ(residual.to_string(), "native memory backend group 'g' has unpriced residual uncertainty: flags=0x000000ab, requests=3");
    EXPECT_EQ(unhealthy.to_string(),
              "native memory backend group 'g' is unhealthy: health=3, status=-1, native_error=-7, quarantine_generation=2");
    EXPECT_EQ(missing.to_string(), "post-allocation stats are missing physical domain device/gpu-1/heap-2");
    EXPECT_EQ(transaction.to_string(), "native memory transaction requires backend-private requests but received engine-owned");
    NativeAllocationError commit{.kind = NativeAllocationError::Kind::CommitFailed,
                                 .outcome = std::make_shared<BackendTerminalOutcome>(),
                                 .cause = "ggml cpu graph device was lost"};
    // Only the start and the end are compared, because the middle is the debug form of a default
    // outcome. The 62 characters stop one letter short of "BackendTerminalOutcome".
    EXPECT_EQ(commit.to_string().substr(0, 62), "native allocation commit failed (outcome=BackendTerminalOutcom");
    EXPECT_TRUE(commit.to_string().ends_with("): ggml cpu graph device was lost"));
}

// Shows which errors reach the capture and with which class. A cancellation is not noted even when
// recording is asked for, while an unhealthy device, a quarantined domain or a lost-device status
// is noted as class 2 even when it is not.
TEST(AdmissionErrors, NotedAsStageFailuresByTheirClass) {
    using A = NativeMemoryAdmissionError::Kind;
    struct Case {
        const char* name;
        NativeMemoryAdmissionError error;
        // Decides only for ordinary errors: the empty group id is noted as class 0 with it set,
        // and the degraded backend is not noted with it clear.
        bool record;
        std::optional<uint8_t> noted_class;
    } cases[] = {
        {"cancel", {.kind = A::CanceledAtDomainGate}, true, std::nullopt},
        {"unhealthy device", {.kind = A::UnhealthyBackend, .text = "g", .values = {3, 0, 0, 0}}, false, 2},
        {"degraded backend unrecorded", {.kind = A::UnhealthyBackend, .text = "g", .values = {1, 0, 0, 0}}, false, std::nullopt},
        {"ordinary recorded", {.kind = A::EmptyGroupId}, true, 0},
        {"quarantined domain",
         {.kind = A::ExecutionMemory, .execution = ExecutionMemoryError::with_domain(ExecutionMemoryErrorKind::DomainQuarantined, device("g"))},
         false,
         2},
        {"lost device status", {.kind = A::BackendMemoryAbi, .text = "operation failed", .abi_operation_status = 3}, false, 2},
    };
    for (const auto& c : cases) {
        // A new capture for each row, made before the error is noted. Since first() returns the
        // earliest failure, a shared capture would show one row's failure in the next.
        ggml_runtime::StageFailureCapture capture;
        auto graph_error = note_admission_failure("direct-gallocr/commit", c.error, c.record);
        auto first = capture.first();
        EXPECT_EQ(first.has_value(), c.noted_class.has_value()) << c.name;
        // Rows that note nothing have no failure to inspect and skip the text check too. The
        // cancellation text, which lacks the usual admission prefix, is therefore checked after
        // the loop.
        if (first) {
            EXPECT_EQ(first->kind, *c.noted_class) << c.name;
            EXPECT_EQ(first->stage, "direct-gallocr/commit") << c.name;
            EXPECT_EQ(graph_error.to_string(),
                      "native physical-memory admission failed during direct-gallocr/commit: " + c.error.to_string());
        }
    }
    EXPECT_EQ(note_admission_failure("s", {.kind = A::CanceledAtDomainGate}, true).to_string(),
              "ggml graph compute canceled by transcription control");
}

}  // namespace
}  // namespace vestral::memory_admission::test

namespace vestral::memory_admission::test {
namespace {

TEST(BackendMemoryAbiErrorText, EveryKind) {
    using A = BackendMemoryAbiErrorKind;
    // Fields are positional: kind, operation name, status, sized count, returned count. In the
    // reserve_private row, 0, 3, 2 therefore gives sized=3, returned=2, and the status does not
    // appear in that text.
    const struct {
        BackendMemoryAbiError error;
        std::string text;
    } rows[] = {
        {{A::Unavailable}, "backend memory ABI is unavailable"},
        {{A::IncompatibleLayout}, "backend memory ABI v1 has an incompatible layout or version"},
        {{A::OperationFailed, "quote", -2}, "backend memory operation 'quote' failed with ggml status -2"},
        {{A::UnstableItemCount, "scheduler_plan/items"}, "backend memory operation 'scheduler_plan/items' returned an unstable item count"},
        {{A::UnstableReservePrivateCount, "reserve_private", 0, 3, 2},
         "backend memory reserve_private committed but returned an unstable actual-claim count: sized=3, returned=2"},
        {{A::MixedPrimaryBackends}, "backend memory quote mixed requests from different primary backends"},
        {{A::PlanItemWithoutPrimaryBackend}, "scheduler memory plan returned an item without a primary backend"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
}

}  // namespace
}  // namespace vestral::memory_admission::test
