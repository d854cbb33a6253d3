/*
 * Exercises the life of a mapping envelope: bytes are planned as pending for a cohort, mappings of
 * that cohort turn them into committed bytes, and the last handle returns what was not used.
 * Accounts are read straight from the ledger after each step, so handles and mappings must stay
 * alive in local variables while their bytes are checked. The second fixture adds a lease ledger
 * and follows the owner as it moves from the envelope to the mapping that empties it.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"
#include "memory_admission/mapping_envelope.h"

namespace vestral::memory_admission::test {
namespace {

using execution::LeaseEventKind;
// Large enough that the amounts booked against it never meet a limit.
const MemorySnapshot kRoomy{8 * kGiB, 16 * kGiB, ObservationConfidence::DeviceSnapshot};

// The size is a public, changeable field so that a test can alter a source after it has been
// mapped.
struct Weights : WeightSource {
    explicit Weights(uint64_t n) : bytes(n) {}
    uint64_t byte_count() const override { return bytes; }
    uint64_t bytes;
};

class Envelopes : public ::testing::Test {
protected:
    std::shared_ptr<ExecutionMemoryLedger> ledger = std::make_shared<ExecutionMemoryLedger>();
    // Filled in by the planner. It starts as kUnrecorded, and tests read it afterwards to find the
    // scope's booking or to see that the plan was unplaced.
    MemoryPlacement placement{.form = MemoryPlacement::kUnrecorded};

    MappingEnvelopeHandle plan(uint64_t amount, uint64_t cohort, MemorySnapshot snapshot = kRoomy, bool scoped = true) {
        auto h = plan_candidate_reservations(ledger, snapshot, amount, cohort, "candidate", scoped, 3, placement);
        EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
        return std::move(*h);
    }
    // Returns the error text, or "planned" on success. A handle obtained here dies on return, so a
    // plan that unexpectedly succeeds leaves nothing pending.
    std::string refusal(uint64_t amount, uint64_t cohort, std::string id = "candidate", MemorySnapshot snapshot = kRoomy) {
        auto h = plan_candidate_reservations(ledger, snapshot, amount, cohort, std::move(id), true, 3, placement);
        return h ? std::string("planned") : h.error().to_string();
    }
    // Returns the mapping with the number of bytes this call newly committed, which is 0 when an
    // existing mapping is shared. A failure is reported and yields an empty pair.
    std::pair<std::shared_ptr<WeightMapping>, uint64_t> map(std::shared_ptr<const WeightSource> source,
                                                            std::optional<uint64_t> cohort, MemoryDomain domain = kSys) {
        auto m = consume_weight_mapping_envelope(ledger, domain, std::move(source), kRoomy, cohort, true, 3);
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
        return m ? std::move(*m) : std::pair<std::shared_ptr<WeightMapping>, uint64_t>{};
    }
};

// Planning the same cohort again adds a handle, not bytes: pending stays at 1000 instead of 2000.
// The repeated amount must match the first, so 999 is refused as an inconsistency.
TEST_F(Envelopes, RepeatedActivationSharesTheEnvelope) {
    auto first = plan(1000, 7);
    auto second = plan(1000, 7);
    EXPECT_EQ(first.envelope_id(), second.envelope_id());
    DomainAccount a = account(ledger, kSys);
    EXPECT_EQ(a.envelopes.at({0, 7}).handle_count, 2u);
    EXPECT_EQ(a.pending_sum, 1000u);
    EXPECT_EQ(a.scopes.at(3).placements.at(placement).pending, 1000u);
    EXPECT_EQ(refusal(999, 7), "memory reservation ledger is inconsistent for system-memory");
}

TEST_F(Envelopes, RefusalsAndTheOnlyCheckedCeiling) {
    EXPECT_EQ(refusal(0, 1), "memory resource id must not be empty");
    // An id made only of whitespace counts as empty.
    EXPECT_EQ(refusal(5, 1, " "), "memory resource id must not be empty");
    EXPECT_EQ(refusal(5, 1, "c", {0, 0, ObservationConfidence::DeviceSnapshot}),
              "memory snapshot is invalid: free_bytes=0, total_bytes=0");
    // The sizes are valid here; it is the Unknown confidence that makes the snapshot unusable.
    EXPECT_EQ(refusal(5, 1, "c", {1, 1, ObservationConfidence::Unknown}),
              "memory observation is unavailable for system-memory while reserving 'c'");
    // Free memory below the reserve margin refuses nothing; the policy ceiling is exact.
    const MemorySnapshot tight{1, 16 * kGiB, ObservationConfidence::Heuristic};
    // One byte over the ceiling. 95 percent of 16 GiB is 16320875724.8, and the ceiling is that
    // value rounded down.
    EXPECT_EQ(refusal(16'320'875'725, 1, "c", tight),
              "device memory budget exceeded for system-memory while reserving 'c': requested=16320875725, "
              "available=16320875724, pending=0, committed=0, unreclaimable=0, policy_ceiling=16320875724, "
              "observed_ceiling=0");
    // Exactly at the ceiling the plan is granted although only one byte is free. The handle has to
    // live past the next check, or its pending bytes would be given back first.
    auto all = plan(16'320'875'724, 1, tight);
    EXPECT_EQ(ledger->domain_snapshot(kSys).pending, 16'320'875'724u);
}

// The bytes are still planned as an envelope, but no scope is charged and the envelope remembers
// none, so later changes have no scope to adjust.
TEST_F(Envelopes, UnscopedPlanBooksNoScopeAndIsUnplaced) {
    auto h = plan(100, 2, kRoomy, false);
    EXPECT_EQ(placement.form, MemoryPlacement::kUnplaced);
    DomainAccount a = account(ledger, kSys);
    EXPECT_TRUE(a.scopes.empty());
    EXPECT_FALSE(a.envelopes.at({0, 2}).scope.has_value());
}

// Sources of 600 and 400 bytes drain the envelope of 1000, moving the bytes from pending to
// committed without raising their sum. The scope's committed total follows.
TEST_F(Envelopes, MappingsTakeTheirBytesFromTheEnvelopeThenReserveFresh) {
    auto envelope = plan(1000, 7);
    auto a = std::make_shared<Weights>(600), b = std::make_shared<Weights>(400), c = std::make_shared<Weights>(1);
    auto [ma, na] = map(a, 7);
    auto [mb, nb] = map(b, 7);
    EXPECT_EQ(na, 600u);
    EXPECT_EQ(nb, 400u);
    DomainAccount acc = account(ledger, kSys);
    // The emptied envelope keeps its entry while a handle exists, so a remaining amount of 0 can
    // still be read.
    EXPECT_EQ(acc.envelopes.at({0, 7}).remaining, 0u);
    EXPECT_EQ(acc.pending_sum, 0u);
    EXPECT_EQ(acc.committed_sum, 1000u);
    EXPECT_EQ(acc.scopes.at(3).committed, 1000u);
    auto [mc, nc] = map(c, 7);  // the envelope is used up: a fresh reservation
    EXPECT_EQ(nc, 1u);
    EXPECT_EQ(account(ledger, kSys).committed_sum, 1001u);
    // The same source again shares the mapping and reserves nothing.
    auto [again, none] = map(a, 7);
    EXPECT_EQ(again, ma);
    EXPECT_EQ(none, 0u);
    // Both variables share one mapping, so both must go before its 600 bytes are released: 1001 -
    // 600 = 401.
    ma.reset();
    again.reset();
    EXPECT_EQ(account(ledger, kSys).committed_sum, 401u);
    EXPECT_TRUE(domain_account_is_consistent(account(ledger, kSys)));
}

// An envelope is drawn on only by a system-memory mapping that names its cohort. The other two
// mappings reserve their 10 bytes separately and leave all 1000 in place.
TEST_F(Envelopes, DeviceDomainsAndUnnamedCohortsNeverTouchEnvelopes) {
    auto envelope = plan(1000, 7);
    auto gpu = device("gpu-a");
    auto [on_device, n1] = map(std::make_shared<Weights>(10), 7, gpu);
    auto [no_cohort, n2] = map(std::make_shared<Weights>(10), std::nullopt);
    EXPECT_EQ(n1 + n2, 20u);
    EXPECT_EQ(account(ledger, kSys).envelopes.at({0, 7}).remaining, 1000u);
    EXPECT_EQ(ledger->domain_snapshot(gpu).committed, 10u);
    auto size_changed = std::make_shared<Weights>(10);
    auto [m, n] = map(size_changed, std::nullopt);
    // The mapping held in m was booked at 10 bytes. Reusing it for a source that now reports 11
    // would make the account wrong, so the request is refused.
    size_changed->bytes = 11;
    auto refused = consume_weight_mapping_envelope(ledger, kSys, size_changed, kRoomy, std::nullopt, true, 3);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "memory reservation ledger is inconsistent for system-memory");
}

TEST_F(Envelopes, TheLastHandleGivesTheRemainingBytesBack) {
    // Wrapped in optional so that each handle can be dropped at a chosen moment.
    std::optional<MappingEnvelopeHandle> h1(plan(1000, 7)), h2(plan(1000, 7)), h3(plan(1000, 7));
    auto [m, n] = map(std::make_shared<Weights>(300), 7);
    h1.reset();
    h2.reset();
    // Two of three handles are gone and the envelope stands, with 1000 - 300 = 700 bytes still
    // pending.
    DomainAccount a = account(ledger, kSys);
    EXPECT_EQ(a.envelopes.at({0, 7}).handle_count, 1u);
    EXPECT_EQ(a.pending_sum, 700u);
    // Dropping the last handle removes the envelope and its 700 pending bytes. The 300 already
    // mapped belong to the mapping and stay committed.
    h3.reset();
    a = account(ledger, kSys);
    EXPECT_TRUE(a.envelopes.empty());
    EXPECT_EQ(a.pending_sum, 0u);
    EXPECT_EQ(a.scopes.at(3).pending, 0u);
    EXPECT_EQ(a.committed_sum, 300u);
    EXPECT_TRUE(domain_account_is_consistent(a));
}

// A fresh reservation blocked by another candidate's hold is retried with growing pauses rather
// than refused at once.
TEST_F(Envelopes, AFreshMappingWaitsOutAnotherCandidatesExclusiveHold) {
    DomainClaim gate = named(provisional(claim(kSys, 10, 0, "candidate")), 99);
    std::optional<ExecutionMemoryReservation> held = booked(ledger, {gate});
    std::vector<std::chrono::milliseconds> sleeps;
    std::chrono::steady_clock::time_point now{};
    // A simulated clock: sleeping moves the time forward without really waiting. The third sleep
    // drops the hold, so the next attempt succeeds after pauses of 1, 2 and 4 ms.
    WaitClock clock{[&] { return now; },
                    [&](std::chrono::milliseconds d) {
                        sleeps.push_back(d);
                        now += d;
                        if (sleeps.size() == 3) held.reset();
                    }};
    auto m = consume_weight_mapping_envelope(ledger, kSys, std::make_shared<Weights>(64), kRoomy, std::nullopt, true, 3, clock);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                                              std::chrono::milliseconds(4)}));
}

// ---- owners of envelopes and mappings ----

// Envelopes and mappings whose owners are registered in a lease ledger.
class EnvelopeOwners : public Envelopes {
protected:
    std::shared_ptr<execution::MemoryLeaseLedger> leases = std::make_shared<execution::MemoryLeaseLedger>();
    // Uses the same number 3 that the planning and mapping helpers pass as the scope.
    execution::MemoryLeaseLedgerHandle handle{leases, 3};

    // Sets only the owner word. The placement is left out of the record on purpose for the tests,
    // since binding takes it from the envelope.
    void bind(const MappingEnvelopeHandle& envelope, uint64_t word = 5) {
        ExecutionPhaseRecord record;
        record.owner_word = word;
        bind_mapping_envelope_owner(envelope, handle, {}, record);
    }
    std::shared_ptr<WeightMapping> mapping(std::shared_ptr<const WeightSource> source, uint64_t cohort) {
        return map(std::move(source), cohort).first;
    }
    std::vector<LeaseEventKind> kinds() const {
        std::vector<LeaseEventKind> out;
        for (const auto& event : leases->journal()) out.push_back(event.kind);
        return out;
    }
    // Returns a shared reference, so a caller that stores it keeps the owner alive and should drop
    // it before checking releases.
    std::shared_ptr<EnvelopeOwner> owner_of(uint64_t cohort) const {
        return account(ledger, kSys).envelopes.at({0, cohort}).owner;
    }
};

TEST_F(EnvelopeOwners, AnEnvelopeIsBoundOnceAndOnlyThroughALiveHandleAndARecordingLedger) {
    auto envelope = plan(1000, 7);
    MappingEnvelopeHandle moved(std::move(envelope));  // `envelope` now names no envelope
    // Neither a moved-from handle nor a handle with recording switched off may leave a trace: no
    // journal event and no owner on the envelope.
    bind(envelope);
    handle.recording = false;
    bind(moved);
    EXPECT_TRUE(leases->journal().empty());
    EXPECT_EQ(owner_of(7), nullptr);

    handle.recording = true;
    bind(moved, 5);
    auto owner = owner_of(7);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(owner->owner_lease && owner->owner_lease->live());
    ASSERT_TRUE(owner->domain_lease.has_value());
    EXPECT_EQ(owner->phase->owner_word, 5u);
    EXPECT_EQ(owner->phase->placement, placement);  // the envelope's placement
    EXPECT_EQ(kinds(), (std::vector{LeaseEventKind::Registered, LeaseEventKind::Attached}));
    owner.reset();

    // A second bind is ignored rather than replacing the owner, so the word stays 5 and the
    // journal keeps its two events.
    bind(moved, 6);  // already owned: nothing changes
    EXPECT_EQ(leases->journal().size(), 2u);
    EXPECT_EQ(owner_of(7)->phase->owner_word, 5u);
}

// Ownership passes to whichever mapping takes the last bytes. The first takes 600 of 1000 and gets
// no owner; the second takes the remaining 400 and receives the envelope's lease.
TEST_F(EnvelopeOwners, TheMappingThatUsesTheEnvelopeUpInheritsItsOwnerAndIsSettledOnReuse) {
    auto envelope = plan(1000, 7);
    bind(envelope);
    auto a = std::make_shared<Weights>(600), b = std::make_shared<Weights>(400);
    auto first = mapping(a, 7);
    EXPECT_FALSE(first->owner_lease().has_value());
    EXPECT_NE(owner_of(7), nullptr);  // 400 bytes are still left in the envelope
    auto last = mapping(b, 7);
    ASSERT_TRUE(last->owner_lease() && last->owner_lease()->live());
    EXPECT_EQ(owner_of(7), nullptr);
    // The record now carries the mapping's committed bytes.
    auto journal = leases->journal();
    ASSERT_EQ(journal.back().kind, LeaseEventKind::AttachmentOutcome);
    EXPECT_EQ(journal.back().outcome, 2);
    auto record = leases->attachment_record(journal.back().lease, journal.back().attachment);
    ASSERT_TRUE(record && record->detail.phase);
    // The record shows 400, the bytes of the inheriting mapping, not the 1000 that were planned.
    EXPECT_EQ(record->detail.phase->peak_commitment, (CommitmentSlot{true, 400}));
    EXPECT_EQ(record->detail.phase->retained_commitment, (CommitmentSlot{true, 400}));

    auto again = mapping(b, 7);  // a reuse is settled for the calling job
    EXPECT_EQ(again, last);
    EXPECT_EQ(leases->journal().back().kind, LeaseEventKind::Used);
    auto mapped_first = mapping(a, 7);  // a mapping without owner settles nothing
    EXPECT_EQ(leases->journal().back().kind, LeaseEventKind::Used);
    // Of the two reuses, only the one with an owner adds an event, hence exactly one more than
    // before.
    EXPECT_EQ(leases->journal().size(), journal.size() + 1);

    // Both references to the owning mapping must go before its lease ends. The other mapping and
    // the envelope are still alive but hold no lease, so the live count reaches 0.
    again.reset();
    last.reset();
    auto end = kinds();
    // Guards the index of the second-last event, which would wrap around on a shorter journal.
    ASSERT_GE(end.size(), 2u);
    EXPECT_EQ(end[end.size() - 2], LeaseEventKind::AttachmentReleased);
    EXPECT_EQ(end.back(), LeaseEventKind::Released);
    EXPECT_TRUE(leases->status().complete);
    EXPECT_EQ(leases->status().live_leases, 0u);
}

TEST_F(EnvelopeOwners, TheLastHandleReleasesTheOwnerOfAnUnusedEnvelope) {
    std::optional<MappingEnvelopeHandle> h1(plan(1000, 7)), h2(plan(1000, 7));
    bind(*h1);
    // The owner belongs to the envelope, not to the handle used for binding, so dropping that
    // handle leaves the lease live while another remains.
    h1.reset();
    EXPECT_EQ(leases->status().live_leases, 1u);
    h2.reset();
    // The attachment is released before the lease it hangs on, and the ledger counts as complete
    // only once both are done.
    EXPECT_EQ(kinds(), (std::vector{LeaseEventKind::Registered, LeaseEventKind::Attached, LeaseEventKind::AttachmentReleased,
                                    LeaseEventKind::Released}));
    EXPECT_TRUE(leases->status().complete);
    EXPECT_EQ(account(ledger, kSys).pending_sum, 0u);
}

}  // namespace
}  // namespace vestral::memory_admission::test
