/*
 * Covers the reserve step that comes before a candidate's build: what it books, under which label,
 * and the exact text when it refuses. One kind of step books a declared byte count; the other
 * checks a verified pack's architecture and lane, derives a label and books the pack's mapping.
 * The later tests follow such a mapping into the broker and the lease ledger, through envelope,
 * receipt digests and attachment row, and back to nothing once it is released.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_memory_fixtures.h"
#include "memory_admission/host_readings.h"
#include "memory_admission/receipt_digest.h"
#include "registry/candidate_reservation.h"
#include "registry/host_import_reservation.h"

namespace vestral::registry {
namespace {

using ggml_runtime::BackendProvider;
using memory_admission::MemoryDomain;

// The kind defaults to Gpu whatever the provider is, so a real host lane has to name the Cpu kind
// itself, as kHost does.
ExecutionCandidate lane(BackendProvider provider, CandidatePlacement placement,
                        BackendDeviceKind kind = BackendDeviceKind::Gpu) {
    ExecutionCandidate c;
    c.provider = provider;
    c.placement = placement;
    c.backend_kind = kind;
    c.stable_id = c.device = "device";
    return c;
}

const ExecutionCandidate kHost = lane(BackendProvider::Cpu, CandidatePlacement::CpuOnly, BackendDeviceKind::Cpu);

TEST(DeclaredResidentBytes, TheLargerCountIsHeldWhileTheHoldLives) {
    testing::FakeHost host;
    testing::BrokerScope scope;
    const ExecutionCandidate cpu;
    // Each pair must book 4096: the larger of 0 and 4096, of 4096 and 0, and of 1024 and 4096.
    // Adding the counts would give 5120 for the last pair.
    for (auto [first, second] : {std::pair<uint64_t, uint64_t>{0, 4096}, {4096, 0}, {1024, 4096}}) {
        auto hold = reserve_declared_resident_bytes("firered-stream-vad-realtime-v1", first, second)(cpu);
        ASSERT_TRUE(hold) << hold.error();
        EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 4096u);
        // There is no separate release call. Dropping the last reference to the hold gives the
        // bytes back, so a runtime must keep its hold for as long as it lives.
        hold->reset();
        EXPECT_EQ(scope.ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 0u);
    }
}

TEST(DeclaredResidentBytes, RefusalsAreTexts) {
    testing::BrokerScope scope;
    const ExecutionCandidate cpu;
    // Zero is refused only when both counts are zero; the pairs above show that a single zero is
    // accepted.
    auto zero = reserve_declared_resident_bytes("owner", 0, 0)(cpu);
    EXPECT_EQ(zero.error(), "declared resident bytes are unknown and cannot be reserved as zero");

    // Makes the host's memory figures unreadable, so the request is refused although 4096 bytes is
    // a valid size.
    execution::ScopedHostMemoryProbe unreadable{[] { return std::optional<execution::HostMemoryFigures>(); }};
    ggml_runtime::StageFailureCapture caller;
    auto refused = reserve_declared_resident_bytes("owner", 4096, 0)(cpu);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("candidate activation reserve: ")) << refused.error();
    EXPECT_FALSE(caller.first().has_value()) << "the refusal is recorded once, by the attempt";
}

TEST(VerifiedPackReservation, LabelsNameWhatHoldsTheMapping) {
    struct Case {
        // Selects which of the two label functions is asked; the auxiliary labels carry an "aux:"
        // prefix.
        std::string architecture;
        bool auxiliary;
        ExecutionCandidate candidate;
        std::string label;
    };
    // The qwen2 rows change one thing at a time. FullDevice on Vulkan gives the unified label for
    // a discrete and an integrated GPU alike, while Hybrid, the host and Metal give the split
    // label. The auxiliary rows end differently for the host, FullDevice and Hybrid candidates
    // they use.
    const std::vector<Case> cases = {
        {"whisper-encoder-decoder", false, kHost, "whisper-encoder-decoder:model-binding,execution-state"},
        {"xasr-zipformer-transducer", false, lane(BackendProvider::Vulkan, CandidatePlacement::Hybrid),
         "xasr-zipformer-transducer:model-binding,execution-state"},
        {"firered-llm-conformer-adapter-qwen2", false, lane(BackendProvider::Vulkan, CandidatePlacement::FullDevice),
         "firered-llm-conformer-adapter-qwen2:unified-runtime,unified-pool"},
        {"firered-llm-conformer-adapter-qwen2", false,
         lane(BackendProvider::Vulkan, CandidatePlacement::FullDevice, BackendDeviceKind::IntegratedGpu),
         "firered-llm-conformer-adapter-qwen2:unified-runtime,unified-pool"},
        {"firered-llm-conformer-adapter-qwen2", false, lane(BackendProvider::Vulkan, CandidatePlacement::Hybrid),
         "firered-llm-conformer-adapter-qwen2:split-encoder,split-adapter"},
        {"firered-llm-conformer-adapter-qwen2", false, kHost, "firered-llm-conformer-adapter-qwen2:split-encoder,split-adapter"},
        // Metal is not one of the accelerated lanes the unified runtime needs.
        {"firered-llm-conformer-adapter-qwen2", false, lane(BackendProvider::Metal, CandidatePlacement::FullDevice),
         "firered-llm-conformer-adapter-qwen2:split-encoder,split-adapter"},
        {"pyannote-segmentation", true, kHost, "aux:pyannote-segmentation:admitted-host-or-pinned-actor"},
        {"firered-punc", true, lane(BackendProvider::Cuda, CandidatePlacement::FullDevice), "aux:firered-punc:admitted-pinned-actor"},
        {"qwen3-forced-aligner", true, lane(BackendProvider::Cuda, CandidatePlacement::Hybrid),
         "aux:qwen3-forced-aligner:invocation-transient"},
    };
    for (const auto& c : cases) {
        auto label = c.auxiliary ? auxiliary_reservation_label(c.architecture, c.candidate)
                                 : builtin_reservation_label(c.architecture, c.candidate);
        EXPECT_EQ(label, c.label) << c.architecture;
    }
}

TEST(BuiltinResidentTopology, PhasesFollowDependenciesAndResolverRefusalsAreTexts) {
    constexpr std::string_view kOnPrep[] = {"prep"};
    constexpr std::string_view kOnLoad[] = {"load"};
    constexpr std::string_view kOnOther[] = {"other"};
    constexpr std::string_view kOnSplit[] = {"split-only"};
    // Declared out of order on purpose. By dependency depth, prep and other come at 0, load at 1
    // and late at 2. The label covers the first two depths and keeps the declared order, giving
    // "load,prep,other" without late.
    const arch::ResidentComponent chain[] = {{"late", "v1", kOnLoad}, {"load", "v1", kOnPrep}, {"prep", "v1"}, {"other", "v1"}};
    // Each of the two waits for the other, so neither can be given a phase.
    const arch::ResidentComponent cycle[] = {{"prep", "v1", kOnOther}, {"other", "v1", kOnPrep}};
    const arch::ResidentComponent other_variant[] = {{"prep", "v1", kOnSplit}, {"split-only", "v1"}};
    const arch::ResidentComponent duplicate[] = {{"prep", "v1"}, {"prep", "v1"}};
    // The dependency is nowhere in the footprint. That is reported as an invalid facet, apart from
    // the cycle error.
    const arch::ResidentComponent missing[] = {{"prep", "v1", kOnOther}};
    struct Case {
        // A view of the arrays above, which have to outlive the cases.
        std::span<const arch::ResidentComponent> footprint;
        std::string result;
    };
    const std::vector<Case> cases = {
        {chain, "x:load,prep,other"},
        {cycle, "candidate activation resident topology failed: DependencyCycle"},
        {other_variant, "candidate activation resident topology failed: DependencyCycle"},
        {duplicate, "candidate activation resident topology failed: InvalidFacet(DuplicateComponent)"},
        {missing, "candidate activation resident topology failed: InvalidFacet(MissingDependency)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const arch::BuiltinArchitectureDescriptor descriptor{.model_architecture = "x", .resident_footprint = c.footprint};
        const auto topology = resolve_resident_topology(descriptor, kHost);
        // Folds both outcomes into one string: the label if the topology resolves, otherwise the
        // resolver's error text.
        EXPECT_EQ(topology ? prepare_load_label("x", *topology).value_or("no Prepare/Load component") : topology.error(),
                  c.result);
    }
}

TEST(VerifiedPackReservation, AuxiliaryLanesFollowTheHostFlagAndProviderMasks) {
    struct Case {
        ExecutionLanes lanes;
        ExecutionCandidate candidate;
        bool permitted;
    };
    // The first number is the host flag: the host lane passes with 1 and is refused with 0. In the
    // masks, as the Cuda rows show, 1 permits FullDevice, 2 permits Hybrid and 3 permits both.
    const ExecutionLanes redimnet{1, 0, 1, 1, 0, 1, 0, 0, 1};
    const ExecutionLanes pyannote{1, 0, 1, 2, 0, 2, 0, 0, 1};
    // Every mask is open here and only the host flag is off. A Cpu provider with Hybrid placement
    // is still refused, so an open mask does not make up for a mismatched provider and placement.
    // The Unknown provider passes because it has a mask too.
    const ExecutionLanes no_host{0, 0, 3, 3, 3, 3, 3, 3, 3};
    const std::vector<Case> cases = {
        {redimnet, kHost, true},
        {no_host, kHost, false},
        {redimnet, lane(BackendProvider::Cuda, CandidatePlacement::CpuOnly), false},
        {redimnet, lane(BackendProvider::Cpu, CandidatePlacement::FullDevice, BackendDeviceKind::Cpu), false},
        {no_host, lane(BackendProvider::Cpu, CandidatePlacement::Hybrid, BackendDeviceKind::Cpu), false},
        {redimnet, lane(BackendProvider::Cuda, CandidatePlacement::FullDevice), true},
        {redimnet, lane(BackendProvider::Cuda, CandidatePlacement::Hybrid), false},
        {pyannote, lane(BackendProvider::Cuda, CandidatePlacement::Hybrid), true},
        {pyannote, lane(BackendProvider::Cuda, CandidatePlacement::FullDevice), false},
        {pyannote, lane(BackendProvider::Metal, CandidatePlacement::Hybrid), false},
        {redimnet, lane(BackendProvider::Hip, CandidatePlacement::FullDevice), false},
        {no_host, lane(BackendProvider::Unknown, CandidatePlacement::FullDevice), true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The rows have no names, so the index is printed to tell which one failed.
        EXPECT_EQ(auxiliary_lane_permitted(cases[i].lanes, cases[i].candidate), cases[i].permitted) << "case " << i;
    }
}

TEST(VerifiedPackReservation, RefusalsAreTexts) {
    testing::FakeHost host;
    const auto services = std::make_shared<const execution::NativeExecutionServices>();
    const std::vector<uint8_t> pack(4096, 7);
    // Turns the outcome into a text so that grants and refusals fit in one table. The hold dies
    // when the lambda returns, so no case leaves memory booked for the next.
    auto reserve = [&](std::string architecture, bool auxiliary, std::span<const uint8_t> bytes, ExecutionCandidate c) {
        auto held = reserve_verified_pack(services, {nullptr, bytes, auxiliary, std::move(architecture), "sha256:pack"})(c);
        return held ? std::string("reserved") : held.error();
    };
    // Phases 2 and 3 both come after Prepare and Load, so no component is left to name in a label.
    const ResidentTopologyComponent late[] = {{"decoder-state", 2}, {"stream-state", 3}};
    // A label made only of blanks; the broker is expected to treat it like an empty one.
    HostImportReservation blank{"  ", 4096, {}, nullptr};
    struct Case {
        std::function<std::string()> run;
        std::string text;
    };
    // Names must match exactly: a capital W or a trailing blank already makes the architecture
    // unknown, and "redimnet" is not accepted for "redimnet2". The empty-pack rows use valid names
    // and lanes, so the size is the only thing left to refuse. The last two rows show that the
    // same helper does grant a reservation.
    const std::vector<Case> cases = {
        {[&] { return reserve("Whisper-encoder-decoder", false, pack, kHost); },
         "candidate activation has no architecture descriptor for Whisper-encoder-decoder"},
        {[&] { return reserve("whisper-encoder-decoder ", false, pack, kHost); },
         "candidate activation has no architecture descriptor for whisper-encoder-decoder "},
        {[&] { return prepare_load_label("whisper-encoder-decoder", late).error(); },
         "architecture resident topology has no Prepare/Load component to reserve"},
        {[&] { return reserve("redimnet", true, pack, kHost); },
         "candidate activation has no auxiliary execution descriptor for redimnet"},
        {[&] { return reserve("redimnet2", true, pack, lane(BackendProvider::Cuda, CandidatePlacement::CpuOnly)); },
         "candidate activation lane is not permitted by auxiliary architecture redimnet2"},
        {[&] { return reserve("whisper-encoder-decoder", false, {}, kHost); },
         "verified pack mapping is empty and cannot be reserved as zero"},
        {[&] { return reserve("pyannote-segmentation", true, {}, kHost); },
         "verified pack mapping is empty and cannot be reserved as zero"},
        {[&] { return reserve_declared_resident_bytes("owner", 0, 0)(kHost).error(); },
         "declared resident bytes are unknown and cannot be reserved as zero"},
        {[&] { return quote_candidate_activation("label", nullptr, {}).error(); },
         "candidate activation ABI: backend memory ABI is unavailable"},
        {[&] { return enter_host_import_reservation(*services, blank, "sha256:pack").error(); },
         "candidate activation reserve: memory resource id must not be empty"},
        {[&] { return reserve("whisper-encoder-decoder", false, pack, kHost); }, "reserved"},
        {[&] { return reserve("wespeaker-resnet", true, pack, lane(BackendProvider::Metal, CandidatePlacement::FullDevice)); },
         "reserved"},
    };
    // The cases are functions, so each reservation is made here, one at a time, and not while the
    // table is being filled.
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.text);
}

TEST(VerifiedPackReservation, HostImportQuotesOneSystemMemoryRequest) {
    testing::FakeHost host;
    // An odd length cannot be a whole number of pages, so the equal counts below show that the
    // request is not rounded up.
    const std::vector<uint8_t> pack(12345, 1);
    auto reservation = reserve_candidate_host_import(pack, "aux:redimnet2:admitted-pinned-actor");
    ASSERT_TRUE(reservation) << reservation.error();
    EXPECT_EQ(reservation->mapping_length, 12345u);
    EXPECT_TRUE(reservation->request.domain.is_system_memory());
    EXPECT_EQ(reservation->request.bytes, 12345u) << "a mapped import is sized by the pages it keeps resident";
    EXPECT_NE(reservation->backend, nullptr);
}

TEST(VerifiedPackReservation, TheMappingIsBookedAsTheCohortsEnvelopeWithItsReceipts) {
    testing::FakeHost host;
    const auto services = std::make_shared<const execution::NativeExecutionServices>();
    const std::vector<uint8_t> pack(8192, 3);
    // Puts the thread in cohort 900001 for the reservation; the swap hands back the previous token
    // so that it can be restored.
    const auto token = execution::swap_job_token_slot({1, 900'001});
    auto reservation = reserve_candidate_host_import(pack, "whisper-encoder-decoder:model-binding,execution-state");
    ASSERT_TRUE(reservation) << reservation.error();
    auto made = enter_host_import_reservation(*services, *reservation, "sha256:abc");
    // Restored before the assertion, which returns from the test on failure and would otherwise
    // leave the cohort on the thread.
    execution::swap_job_token_slot(token);
    ASSERT_TRUE(made) << made.error();
    // Held in an optional so that the test can choose the moment of release and look at the books
    // afterwards.
    std::optional<EnteredHostImport> entered(std::move(*made));
    EXPECT_EQ(entered->admission_scope, 900'001u) << "the thread's cohort names the envelope";
    // A snapshot, not a live view. It keeps the envelope iterator below valid, and it is also why
    // the accounts are fetched again after the release.
    const auto accounts = services->broker()->accounts_copy();
    const auto& envelopes = accounts.at(MemoryDomain::system_memory()).envelopes;
    // The envelope is keyed by the admission scope, while its scope field holds the number of the
    // services that own it. The two numbers are easy to mix up.
    const auto envelope = envelopes.find({0, 900'001});
    ASSERT_NE(envelope, envelopes.end());
    EXPECT_EQ(envelope->second.amount, 8192u);
    EXPECT_EQ(envelope->second.scope, services->services_number());

    ASSERT_TRUE(entered->receipt.has_value());
    // The digests depend on this key of the services, so the expected values are computed here and
    // cannot be written as constants.
    const auto& key = *services->lease_ledger().receipt_key;
    const std::string label = reservation->label;
    EXPECT_EQ(entered->receipt->component, execution::runtime_receipt_digest("component", "mapping-envelope", key));
    EXPECT_EQ(entered->receipt->content, execution::runtime_receipt_digest("content", "sha256:abc", key));
    EXPECT_EQ(entered->receipt->source, execution::runtime_receipt_digest("source", label, key));
    EXPECT_EQ(entered->receipt->domain, execution::runtime_receipt_digest("domain-system-memory", "system-memory", key));
    EXPECT_EQ(entered->receipt->resource_kind, execution::runtime_receipt_digest("resource-kind", label, key));
    EXPECT_NE(entered->receipt->source, entered->receipt->resource_kind) << "the field names tell the same label apart";
    ASSERT_TRUE(entered->owner.live());
    ASSERT_TRUE(entered->placement.has_value());
    // The record is found by the pair of keys, owner and placement, so both leases must still be
    // live at this point.
    const auto record = services->lease_ledger().ledger->attachment_record(entered->owner.key(), entered->placement->key());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->detail.phase->retained_commitment.value, 8192u);
    // The placement carries its domain's row, under the same digests as the receipt.
    ASSERT_TRUE(record->detail.domain_row.has_value());
    const auto& row = *record->detail.domain_row;
    EXPECT_FALSE(row.physical_device);
    EXPECT_EQ(row.bytes, (std::array<uint64_t, 3>{8192, 8192, 8192}));
    // The order of the references matters: the resource kind comes first and the domain second.
    EXPECT_EQ(row.references[0].label, entered->receipt->resource_kind);
    EXPECT_EQ(row.references[1].label, entered->receipt->domain);
    EXPECT_EQ(row.class_byte, reservation->request.class_byte);
    EXPECT_EQ(row.entry_byte, reservation->request.class_byte);
    EXPECT_EQ(reservation->request.class_byte, 1) << "a host import is quoted exact, not provisional";

    // Dropping the entered import must undo both sides at once: the broker's envelope goes, and
    // neither the owner nor the placement lease stays live.
    entered.reset();
    EXPECT_FALSE(services->broker()->accounts_copy().at(MemoryDomain::system_memory()).envelopes.contains({0, 900'001}));
    EXPECT_EQ(services->lease_ledger().ledger->status().live_leases, 0u);
}

TEST(VerifiedPackReservation, AdmissionScopesComeFromTheCohortOrTheCounter) {
    // Relies on the thread having no cohort at this point. The numbers then come from a counter
    // and rise with each call.
    const uint64_t first = admission_scope_identifier();
    const uint64_t second = admission_scope_identifier();
    EXPECT_LT(first, second);
    const auto token = execution::swap_job_token_slot({1, 41});
    // Inside a cohort the answer is the cohort's own number, 41, and asking twice does not move it
    // on, so reservations of one cohort share a scope.
    EXPECT_EQ(admission_scope_identifier(), 41u);
    EXPECT_EQ(admission_scope_identifier(), 41u);
    execution::swap_job_token_slot(token);
}

TEST(VerifiedPackReservation, ABrokerRefusalRecordsNoReceipt) {
    testing::FakeHost host;
    const execution::NativeExecutionServices services;
    // The quote is valid except for its empty label, so the label is what gets it refused.
    HostImportReservation blank{"", 4096, {}, nullptr};
    EXPECT_FALSE(enter_host_import_reservation(services, blank, "sha256:abc").has_value());
    // The empty journal shows that the refusal comes before any lease is registered, so there is
    // nothing to undo in the ledger.
    EXPECT_TRUE(services.lease_ledger().ledger->journal().empty());
}

}  // namespace
}  // namespace vestral::registry
