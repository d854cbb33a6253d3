/*
 * Tests admission: which claims the ledger accepts, what it books for them and the exact text when
 * it refuses. An operation is checked for its form first (placements, cohorts, footprints,
 * snapshots) and then against two ceilings, a policy share of the total and an observed one
 * derived from the free bytes. Pending bytes of other cohorts count against a claim, a provisional
 * claim takes its domain exclusively, and a quarantined device stays closed until it is idle and
 * freshly observed. The last table checks the consistency rules that the accounts have to satisfy.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace vestral::memory_admission::test {
namespace {


class Reserve : public ::testing::Test {
protected:
    std::shared_ptr<ExecutionMemoryLedger> ledger = std::make_shared<ExecutionMemoryLedger>();
};

TEST_F(Reserve, PolicyCeilingBooksExactlyWhatIsLeftAndRefusesOneByteMore) {
    // 16 GiB at 9500 basis points leaves 16,320,875,724 bytes to the engine.
    auto first = booked(ledger, {named(claim(kGpu, 1'000'000'000, 0, "a"), 1)});
    const uint64_t left = 16'320'875'724 - 1'000'000'000;
    EXPECT_EQ(refusal(ledger, {named(claim(kGpu, left + 1, 0, "b"), 2)}),
              "device memory budget exceeded for device/gpu-a/heap-1 while reserving 'b': requested=15320875725, "
              "available=15320875724, pending=1000000000, committed=0, unreclaimable=0, policy_ceiling=16320875724, "
              "observed_ceiling=16911433728");
    auto second = booked(ledger, {named(claim(kGpu, left, 0, "b"), 2)});
    EXPECT_EQ(second.state(), ReservationState::Pending);
    EXPECT_EQ(ledger->domain_snapshot(kGpu).pending, 16'320'875'724u);
}

TEST_F(Reserve, LowFreeMemoryLeavesNoObservedRoomButUnobservedBytesPass) {
    // The observed ceiling is the free bytes less a margin of 256 MiB, and not below zero: 16 GiB
    // free gives 16911433728, while 200 MiB free gives 0. The policy ceiling alone would have let
    // these 10 bytes pass.
    DomainClaim observed = claim(kGpu, 10, 10, "seen", 16 * kGiB, 200 * kMiB);
    EXPECT_EQ(refusal(ledger, {observed}),
              "device memory budget exceeded for device/gpu-a/heap-1 while reserving 'seen': requested=10, "
              "available=0, pending=0, committed=0, unreclaimable=0, policy_ceiling=16320875724, observed_ceiling=0");
    // With an observed peak of 0 none of the 10 bytes are held against free memory, so the same
    // claim is booked and its observed share is 0.
    observed.observed_peak = 0;
    auto r = booked(ledger, {observed});
    EXPECT_EQ(r.children().at(0).observed_pending_share, 0u);
}

TEST_F(Reserve, ObservedRefusalReportsObservedAvailability) {
    // 1 GiB free: observed ceiling 768 MiB, far below the policy room.
    DomainClaim c = claim(kGpu, 800 * kMiB, 0, "x", 16 * kGiB, 1 * kGiB);
    // 1 GiB less 256 MiB is 805306368 bytes, short of the 800 MiB asked for. The message has to
    // give this figure as available and not the far larger policy room.
    auto text = refusal(ledger, {c});
    EXPECT_NE(text.find("available=805306368,"), std::string::npos) << text;
}

TEST_F(Reserve, RequestsOfOneOperationMergePerDomainAgainstTheSmallerTotal) {
    // Two requests may name the same domain and are then judged as one, with the smaller of the
    // totals 1000 and 2000. The message gives the policy room of 950 as available even though the
    // observed ceiling is 0.
    auto out = ledger->reserve_core({{claim(kGpu, 600, 0, "a", 1000 + 0, 1000)}, {claim(kGpu, 400, 0, "b", 2000, 2000)}},
                                    false, 0, {{}, {}});
    // Merged peak 1000 against floor(1000 * 0.95) = 950.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(),
              "device memory budget exceeded for device/gpu-a/heap-1 while reserving 'a+b': requested=1000, "
              "available=950, pending=0, committed=0, unreclaimable=0, policy_ceiling=950, observed_ceiling=0");
    // Within a single request the same domain twice is an error, not a merge.
    auto dup = ledger->reserve_core({{claim(kGpu, 1, 0, "a"), claim(kGpu, 1, 0, "b")}}, false, 0, {{}});
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().to_string(), "memory domain device/gpu-a/heap-1 appears more than once in one atomic operation");
}

TEST_F(Reserve, RefusalTable) {
    DomainClaim ok = claim(kSys, 10, 5);
    DomainClaim unknown = ok;
    unknown.confidence = ObservationConfidence::Unknown;
    DomainClaim no_total = claim(kSys, 10, 5, "r", 0, 7);
    DomainClaim observed_above = ok;
    observed_above.observed_peak = 11;
    // The id consists of spaces and a Unicode em space, so it counts as blank only if Unicode
    // whitespace is recognised.
    DomainClaim blank = claim(kSys, 1, 0, " \u2003 ");
    // An unnamed request next to a named one already counts as mixed cohorts. In the "observed"
    // row the number printed as retained, 11, is the observed peak, which may not exceed the peak
    // of 10.
    struct Case {
        const char* name;
        std::vector<ReservationRequest> requests;
        std::vector<MemoryPlacement> placements;
        bool scoped;
        const char* text;
    } cases[] = {
        {"placements", {{ok}, {ok}}, {{}}, true, "memory reservation placement set mismatch: expected=2, actual=1"},
        {"diagnostic", {{ok}}, {{.form = MemoryPlacement::kUnrecorded}}, false,
         "a diagnostic memory placement requires an execution-service scope"},
        // The cohort check runs before any claim is validated.
        {"mixed", {{named(blank, 7)}, {blank}}, {{}, {}}, false, "one atomic memory reservation mixed distinct execution cohorts"},
        {"two names", {{named(ok, 7), named(claim(kGpu, 1, 0), 8)}}, {{}}, false,
         "one atomic memory reservation mixed distinct execution cohorts"},
        {"blank id", {{blank}}, {{}}, false, "memory resource id must not be empty"},
        {"retained", {{claim(kSys, 5, 6)}}, {{}}, false, "memory domain system-memory has an invalid footprint: peak=5, retained=6"},
        {"observed", {{observed_above}}, {{}}, false,
         "memory domain system-memory has an invalid footprint: peak=10, retained=11"},
        {"unknown", {{unknown}}, {{}}, false, "memory observation is unavailable for system-memory while reserving 'r'"},
        {"total", {{no_total}}, {{}}, false, "memory snapshot is invalid: free_bytes=7, total_bytes=0"},
    };
    for (const auto& c : cases) {
        auto out = ledger->reserve_core(c.requests, c.scoped, 1, c.placements);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().to_string(), c.text) << c.name;
    }
    // A refused operation must not even leave an empty account behind.
    EXPECT_TRUE(ledger->accounts_copy().empty());
}

TEST_F(Reserve, InvalidOwnedFractionIsRefused) {
    // The share is given in basis points, so 10001 is more than the whole device. It is checked
    // when something is reserved; building the ledger succeeds.
    auto bad = std::make_shared<ExecutionMemoryLedger>(ExecutionMemoryLedger::kReserveMarginBytes, 10001);
    EXPECT_EQ(refusal(bad, {claim(kSys, 1, 0)}), "device owned-memory fraction is invalid: basis_points=10001");
}

TEST_F(Reserve, EmptyRequestYieldsAnEndedReservation) {
    auto out = ledger->reserve_core({{}}, false, 0, {{}});
    ASSERT_TRUE(out.has_value());
    // A request without claims succeeds, but its reservation is over from the start. Commit and
    // reconcile report that it is not pending, rebinding to an empty set has nothing to mismatch,
    // and release and drop leave the state as it is.
    ExecutionMemoryReservation& r = out->front();
    EXPECT_EQ(r.state(), ReservationState::Dropped);
    EXPECT_EQ(r.commit().error().kind, ExecutionMemoryErrorKind::NotPending);
    EXPECT_EQ(r.reconcile({}).error().kind, ExecutionMemoryErrorKind::NotPending);
    EXPECT_TRUE(r.rebind({}).has_value());
    r.release_after_failure();
    r.drop();
    EXPECT_EQ(r.state(), ReservationState::Dropped);
    EXPECT_TRUE(ledger->accounts_copy().empty());
}

TEST_F(Reserve, UnnamedOperationsGetDistinctCohorts) {
    auto a = booked(ledger, {claim(kGpu, 100, 0)});
    auto b = booked(ledger, {claim(kGpu, 100, 0)});
    // Kind 1 marks a cohort made up by the ledger, so it cannot be equal to a named one, which has
    // kind 0.
    EXPECT_EQ(a.children()[0].cohort.kind, 1u);
    EXPECT_NE(a.children()[0].cohort, b.children()[0].cohort);
    // Each sees the other's pending bytes.
    EXPECT_NE(refusal(ledger, {provisional(claim(kGpu, 1, 0, "p"))}).find("held exclusively"), std::string::npos);
}

TEST_F(Reserve, OwnPendingBytesAreNotChargedExceptObservedOnes) {
    const uint64_t total = 1000;  // policy ceiling 950; observed checks disabled by observed peak 0
    auto unobserved = [&](uint64_t peak) {
        DomainClaim c = named(claim(kGpu, peak, 0, "r", total, total), 3);
        c.observed_peak = 0;
        return c;
    };
    // The cohort ends up with 1800 pending bytes under a ceiling of 950, because each booking is
    // measured without the cohort's own unobserved bytes. Cohort 4 is charged for all of them and
    // refused.
    auto a = booked(ledger, {unobserved(900)});
    auto b = booked(ledger, {unobserved(900)});  // own pending does not count
    EXPECT_EQ(refusal(ledger, {named(unobserved(900), 4)}).substr(0, 29), "device memory budget exceeded");
    // With observed-pending bytes of its own, the cohort is charged for them.
    auto ledger2 = std::make_shared<ExecutionMemoryLedger>(0);
    DomainClaim seen = named(claim(kGpu, 600, 0, "s", total, total), 3);
    auto c = booked(ledger2, {seen});
    // The observed 600 bytes now count against their own cohort: 950 - 600 leaves 350, too little
    // for another 600.
    EXPECT_NE(refusal(ledger2, {seen}).find("requested=600, available=350"), std::string::npos);
}

TEST_F(Reserve, ProvisionalClaimTakesTheDomainExclusively) {
    // Exclusivity works both ways. Pending bytes of another cohort block a provisional claim even
    // when no one holds the domain, hence exclusive_children=0 in the first message.
    auto other = booked(ledger, {named(claim(kGpu, 10, 0, "o"), 1)});
    EXPECT_EQ(refusal(ledger, {named(provisional(claim(kGpu, 10, 0, "p")), 2)}),
              "memory domain device/gpu-a/heap-1 is held exclusively by another provisional candidate while reserving "
              "'p': pending=10, exclusive_children=0");
    other.drop();
    auto gate = booked(ledger, {named(provisional(claim(kGpu, 10, 0, "p")), 2)});
    EXPECT_TRUE(ledger->domain_snapshot(kGpu).exclusive_held);
    EXPECT_EQ(refusal(ledger, {named(claim(kGpu, 1, 0, "q"), 1)}),
              "memory domain device/gpu-a/heap-1 is held exclusively by another provisional candidate while reserving "
              "'q': pending=10, exclusive_children=1");
    auto same = booked(ledger, {named(claim(kGpu, 1, 0, "q"), 2)});  // the holder may book more
    // The hold ends with the provisional child, although the same cohort still has a byte pending
    // through its ordinary claim.
    gate.drop();
    EXPECT_FALSE(ledger->domain_snapshot(kGpu).exclusive_held);
    same.drop();
    auto later = booked(ledger, {named(claim(kGpu, 1, 0, "q"), 1)});
}

TEST_F(Reserve, ScopedReservationsBookScopeAndPlacementTallies) {
    // The same bytes are booked at three levels, the domain, scope 9 and the placement within that
    // scope, and have to move together.
    auto r = booked(ledger, {claim(kGpu, 100, 40)}, true, 9, exact_placement(5));
    DomainAccount a = account(ledger, kGpu);
    EXPECT_EQ(a.scopes.at(9).pending, 100u);
    EXPECT_EQ(a.scopes.at(9).placements.at(exact_placement(5)).pending, 100u);
    EXPECT_EQ(r.domain_snapshot(kGpu), (DomainMemorySnapshot{100, 0, 0, false, false}));
    ASSERT_TRUE(r.commit().has_value());
    a = account(ledger, kGpu);
    EXPECT_EQ(a.scopes.at(9).committed, 40u);
    EXPECT_EQ(a.scopes.at(9).pending, 0u);
    EXPECT_TRUE(domain_account_is_consistent(a));
    r.drop();
    a = account(ledger, kGpu);
    EXPECT_EQ(a.committed_sum, 0u);
    // The scope entry outlives its bytes: after the drop it is still found, with a tally of 0.
    EXPECT_EQ(a.scopes.at(9).committed, 0u);
}

TEST_F(Reserve, QuarantineIsLiftedOnlyForAnIdleDeviceWithAFreshSnapshot) {
    // The only bytes on the device are written off at once, so it is quarantined but idle. What
    // decides about lifting is then the snapshot that comes with the next claim.
    auto failed = booked(ledger, {claim(kGpu, 100, 0)}, true, 4, exact_placement(1));
    failed.release_after_failure();
    DomainAccount a = account(ledger, kGpu);
    EXPECT_TRUE(a.quarantined);
    EXPECT_EQ(a.unreclaimable_sum, 100u);
    EXPECT_EQ(a.scopes.at(4).placements.at(exact_placement(1)).unreclaimable, 100u);

    // Neither a heuristic observation nor one reporting zero free bytes is enough to reopen the
    // device.
    DomainClaim heuristic = claim(kGpu, 1, 0);
    heuristic.confidence = ObservationConfidence::Heuristic;
    EXPECT_EQ(refusal(ledger, {heuristic}), "memory domain device/gpu-a/heap-1 is quarantined after a terminal device failure");
    EXPECT_EQ(refusal(ledger, {claim(kGpu, 1, 0, "r", 16 * kGiB, 0)}),
              "memory domain device/gpu-a/heap-1 is quarantined after a terminal device failure");

    // An ordinary claim with free memory reopens the device while it is being booked. The 100
    // written-off bytes must vanish from the domain, the scope and the placement alike, or the
    // levels would disagree.
    auto lifted = booked(ledger, {claim(kGpu, 1, 0)});
    a = account(ledger, kGpu);
    EXPECT_FALSE(a.quarantined);
    EXPECT_EQ(a.unreclaimable_sum, 0u);
    EXPECT_EQ(a.scopes.at(4).unreclaimable, 0u);
    EXPECT_EQ(a.scopes.at(4).placements.at(exact_placement(1)).unreclaimable, 0u);

    // Two accounts that may not be lifted even with a good snapshot: one for system memory and one
    // marked inconsistent.
    DomainAccount system;
    system.mark_released_after_failure();
    EXPECT_FALSE(try_lift_domain_quarantine(system, kSys, 1, 1, ObservationConfidence::DeviceSnapshot));
    DomainAccount inconsistent;
    inconsistent.mark_inconsistent();
    EXPECT_FALSE(try_lift_domain_quarantine(inconsistent, kGpu, 1, 1, ObservationConfidence::DeviceSnapshot));
}

TEST_F(Reserve, BusyQuarantinedDomainStaysQuarantined) {
    // The first reservation keeps 10 bytes pending after the second one fails, so the device is
    // not idle and a fresh snapshot does not lift the quarantine.
    auto busy = booked(ledger, {named(claim(kGpu, 10, 0), 1)});
    auto failed = booked(ledger, {named(claim(kGpu, 10, 0), 1)});
    failed.release_after_failure();
    EXPECT_EQ(refusal(ledger, {claim(kGpu, 1, 0)}), "memory domain device/gpu-a/heap-1 is quarantined after a terminal device failure");
}

TEST(AccountConsistency, RuleTable) {
    const ExecutionCohort c1{0, 1}, c2{0, 2};
    // Rows set only the fields that matter; the others are empty or zero. A cohort may hold a
    // domain without pending bytes only if nobody else has any: c2 passes as an idle holder but
    // fails once c1 has 5 bytes pending. Scopes have to fit within the domain and equal the sum of
    // their placements, so 3 committed bytes with no placement behind them are rejected even
    // though the domain agrees.
    struct Case {
        const char* name;
        DomainAccount account;
        bool consistent;
    } cases[] = {
        {"empty", {}, true},
        {"pending sum", {.cohort_pending = {{c1, 5}}, .pending_sum = 4}, false},
        {"observed above pending", {.cohort_pending = {{c1, 5}}, .cohort_observed_pending = {{c1, 6}}, .pending_sum = 5, .observed_pending_sum = 6}, false},
        {"observed of a cohort without pending", {.cohort_pending = {{c1, 5}}, .cohort_observed_pending = {{c2, 1}}, .pending_sum = 5, .observed_pending_sum = 1}, false},
        {"holder without children", {.exclusive_holder = c1, .cohort_pending = {{c1, 5}}, .pending_sum = 5}, false},
        {"holder without pending entry", {.exclusive_holder = c2, .cohort_pending = {{c1, 5}}, .pending_sum = 5, .exclusive_children = 1}, false},
        {"idle holder", {.exclusive_holder = c2, .exclusive_children = 1}, true},
        {"scope above domain", {.scopes = {{1, ScopeAccount{.placements = {{MemoryPlacement{}, {.committed = 3}}}, .committed = 3}}}}, false},
        {"scope placements disagree", {.scopes = {{1, ScopeAccount{.committed = 3}}}, .committed_sum = 3}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(domain_account_is_consistent(c.account), c.consistent) << c.name;
}

}  // namespace
}  // namespace vestral::memory_admission::test
