/*
 * Follows a reservation from pending to its end: commit, reconcile against observed memory, rebind
 * to fresh quotes, drop, or release after a failure. Pending bytes are held at the quoted peak,
 * and a successful commit or reconciliation replaces them with the retained bytes. A drop gives
 * the bytes back, while a release after failure moves them to the unreclaimable tally and
 * quarantines device domains. Tests read the result through domain_snapshot, so they check the
 * ledger's books as well as the state of the reservation.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace vestral::memory_admission::test {
namespace {

const MemoryDomain kGpu2 = device("gpu-b", 0);

// The total is fixed at 16 GiB, so a case changes only the free bytes to make the post-allocation
// budget fail.
DomainMemoryObservation seen(MemoryDomain domain, uint64_t peak, uint64_t retained, uint64_t free = 16 * kGiB) {
    return {std::move(domain), free, 16 * kGiB, ObservationConfidence::DeviceSnapshot, peak, retained};
}

class Lifecycle : public ::testing::Test {
protected:
    std::shared_ptr<ExecutionMemoryLedger> ledger = std::make_shared<ExecutionMemoryLedger>();
    // Success and refusal both become text, which lets one comparison cover either outcome.
    std::string reconcile_error(ExecutionMemoryReservation& r, std::vector<DomainMemoryObservation> o) {
        auto out = r.reconcile(o);
        return out ? std::string("committed") : out.error().to_string();
    }
};

TEST_F(Lifecycle, CommitMovesPendingBytesToCommittedAtTheRetainedQuote) {
    auto r = booked(ledger, {claim(kGpu, 100, 40), claim(kSys, 10, 10)});
    // The snapshots below list pending, committed, unreclaimable, exclusive_held and quarantined
    // in that order. For the device, 100 pending bytes become 40 committed ones: the 60 bytes
    // between peak and retained are free again.
    ASSERT_TRUE(r.commit().has_value());
    EXPECT_EQ(r.state(), ReservationState::Committed);
    EXPECT_EQ(ledger->domain_snapshot(kGpu), (DomainMemorySnapshot{0, 40, 0, false, false}));
    EXPECT_EQ(ledger->domain_snapshot(kSys), (DomainMemorySnapshot{0, 10, 0, false, false}));
    EXPECT_EQ(r.commit().error().to_string(), "memory reservation is not pending and cannot be committed");
    r.drop();
    EXPECT_EQ(ledger->domain_snapshot(kGpu), DomainMemorySnapshot{});
}

TEST_F(Lifecycle, ProvisionalChildNeedsReconciliationWithItsGate) {
    // The quote is 100 and 40, but being provisional it cannot be committed as it stands. The
    // refused commit leaves the reservation pending, which is why reconcile can still finish it.
    auto r = booked(ledger, {provisional(claim(kGpu, 100, 40, "w"))});
    EXPECT_EQ(r.commit().error().to_string(),
              "provisional memory quote for device/gpu-a/heap-1 ('w') requires post-allocation reconciliation");
    // A provisional child may report more than it quoted; it is what gets committed.
    EXPECT_EQ(reconcile_error(r, {seen(kGpu, 150, 60)}), "committed");
    EXPECT_EQ(ledger->domain_snapshot(kGpu), (DomainMemorySnapshot{0, 60, 0, false, false}));
    // The observed 150 has replaced the quoted 100 as the child's reserved peak.
    EXPECT_EQ(r.children()[0].reserved_peak, 150u);
}

TEST_F(Lifecycle, ReconciliationRefusals) {
    // The set of domains has to match before any figures are compared: two observations, no domain
    // twice, none missing. A firm quote is an upper bound, so a peak of 101 against 100 is
    // refused. The last case stays within its quote and fails on the machine instead: with 200 MiB
    // free the observed ceiling is 0, although the policy still leaves 16320875724 bytes.
    struct Case {
        const char* name;
        std::vector<DomainMemoryObservation> observations;
        const char* text;
    } cases[] = {
        {"count", {seen(kGpu, 1, 1)}, "memory reconciliation domain set mismatch: expected=2, actual=1"},
        {"duplicate", {seen(kGpu, 1, 1), seen(kGpu, 1, 1)},
         "memory domain device/gpu-a/heap-1 appears more than once in one atomic operation"},
        {"missing", {seen(kGpu, 1, 1), seen(kGpu2, 1, 1)}, "memory reconciliation is missing domain system-memory"},
        {"invalid", {seen(kSys, 1, 1), seen(kGpu, 1, 2)},
         "memory reconciliation for device/gpu-a/heap-1 is invalid: actual_peak=1, actual_retained=2"},
        {"above quote", {seen(kSys, 1, 1), seen(kGpu, 101, 2)},
         "backend memory quote invariant was violated for device/gpu-a/heap-1: quoted_peak=100, quoted_retained=40, "
         "actual_peak=101, actual_retained=2"},
        {"unknown", {seen(kSys, 1, 1), {kGpu, 1, 1, ObservationConfidence::Unknown, 1, 1}},
         "memory observation is unavailable for device/gpu-a/heap-1 while reserving 'g'"},
        {"no total", {seen(kSys, 1, 1), {kGpu, 5, 0, ObservationConfidence::DeviceSnapshot, 1, 1}},
         "memory snapshot is invalid: free_bytes=5, total_bytes=0"},
        {"post-allocation", {seen(kSys, 1, 1), seen(kGpu, 100, 40, 200 * kMiB)},
         "post-allocation memory budget exceeded for device/gpu-a/heap-1 ('g'): peak=100, retained=40, "
         "owned_available=16320875724, other_pending=0, observed_ceiling=0"},
    };
    // Each round books afresh, and the reservation is dropped at the end of the round. A failed
    // reconcile must leave it pending with nothing committed, or the next round would start from
    // bytes left behind.
    for (const auto& c : cases) {
        auto r = booked(ledger, {claim(kGpu, 100, 40, "g"), claim(kSys, 10, 10, "s")});
        EXPECT_EQ(reconcile_error(r, c.observations), c.text) << c.name;
        EXPECT_EQ(r.state(), ReservationState::Pending) << c.name;
        EXPECT_EQ(ledger->domain_snapshot(kGpu).committed, 0u) << c.name;
    }
}

TEST_F(Lifecycle, ReconciliationMatchesByDomainAndSkipsBudgetsForZeroPeak) {
    auto r = booked(ledger, {claim(kGpu, 100, 40), claim(kSys, 10, 10)});
    // A zero peak skips the budget checks even on a machine with no free memory.
    EXPECT_EQ(reconcile_error(r, {seen(kSys, 0, 0, 0), seen(kGpu, 0, 0, 0)}), "committed");
    EXPECT_EQ(ledger->domain_snapshot(kGpu).committed, 0u);
    // The claims list the device first and the observations list system memory first. Pairing them
    // by position would commit 3 bytes on the device instead of 30. The first reservation
    // committed 0 bytes, so the totals below come from this one alone.
    auto r2 = booked(ledger, {claim(kGpu, 100, 40), claim(kSys, 10, 10)});
    EXPECT_EQ(reconcile_error(r2, {seen(kSys, 7, 3), seen(kGpu, 90, 30)}), "committed");
    EXPECT_EQ(ledger->domain_snapshot(kGpu).committed, 30u);
    EXPECT_EQ(ledger->domain_snapshot(kSys).committed, 3u);
}

TEST_F(Lifecycle, ReleaseAfterFailureCountsUnreclaimableAndQuarantinesDevicesOnly) {
    auto pending = booked(ledger, {claim(kGpu, 100, 40), claim(kSys, 10, 10)});
    auto committed = booked(ledger, {claim(kGpu, 50, 20)});
    ASSERT_TRUE(committed.commit().has_value());
    // The committed reservation loses its retained 20 bytes, while the other one's 100 stay
    // pending on the same device. That device is now quarantined, so the valid observations given
    // next are refused and the reservation remains pending.
    committed.release_after_failure();
    EXPECT_EQ(ledger->domain_snapshot(kGpu), (DomainMemorySnapshot{100, 0, 20, false, true}));
    EXPECT_EQ(reconcile_error(pending, {seen(kSys, 1, 1), seen(kGpu, 1, 1)}),
              "memory domain device/gpu-a/heap-1 is quarantined after a terminal device failure");
    // A pending reservation is written off at its peak, not at its retained quote: 20 + 100 makes
    // 120 on the device. System memory counts its 10 bytes as unreclaimable too but is not
    // quarantined.
    pending.release_after_failure();
    EXPECT_EQ(ledger->domain_snapshot(kGpu), (DomainMemorySnapshot{0, 0, 120, false, true}));
    EXPECT_EQ(ledger->domain_snapshot(kSys), (DomainMemorySnapshot{0, 0, 10, false, false}));
    // A second release, and the drop after it, change nothing.
    pending.release_after_failure();
    pending.drop();
    EXPECT_EQ(pending.state(), ReservationState::ReleasedAfterFailure);
    EXPECT_EQ(ledger->domain_snapshot(kGpu), (DomainMemorySnapshot{0, 0, 120, false, true}));
    // A reservation of zero bytes adds nothing, so the 10 from before must still stand.
    auto zero = booked(ledger, {claim(kSys, 0, 0)});
    zero.release_after_failure();
    EXPECT_EQ(ledger->domain_snapshot(kSys).unreclaimable, 10u);
}

TEST_F(Lifecycle, RebindTakesFreshQuotesThatFit) {
    auto r = booked(ledger, {claim(kGpu, 100, 40, "old")});
    // A rebind needs one claim for each reserved domain, and its peak must fit into the 100 bytes
    // already held. A provisional claim also needs the exclusive gate, which this reservation
    // lacks because it was booked with a firm quote.
    struct Case {
        const char* name;
        std::vector<DomainClaim> claims;
        const char* text;
    } cases[] = {
        {"count", {}, "memory reconciliation domain set mismatch: expected=1, actual=0"},
        {"two claims", {claim(kGpu, 1, 0), claim(kSys, 1, 0)}, "memory reconciliation domain set mismatch: expected=1, actual=2"},
        {"missing", {claim(kSys, 1, 0)}, "memory reconciliation is missing domain device/gpu-a/heap-1"},
        {"too big", {claim(kGpu, 101, 0, "new")},
         "fresh native quote for device/gpu-a/heap-1 ('new') exceeds its atomic child reservation: reserved_peak=100, "
         "rebound_peak=101, rebound_retained=0"},
        {"no gate", {provisional(claim(kGpu, 10, 0, "new"))},
         "provisional memory reservation for device/gpu-a/heap-1 ('new') is missing its exclusive domain gate"},
    };
    for (const auto& c : cases) {
        auto out = r.rebind(c.claims);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().to_string(), c.text) << c.name;
    }
    // None of the refusals above used up the reservation. The new quote takes over the resource id
    // and the retained bytes, so the commit books 30 and not 40, while quoted_peak still shows the
    // original 100.
    ASSERT_TRUE(r.rebind({claim(kGpu, 80, 30, "new")}).has_value());
    EXPECT_EQ(r.children()[0].resource_id, "new");
    EXPECT_EQ(r.children()[0].quoted_peak, 100u);
    ASSERT_TRUE(r.commit().has_value());
    EXPECT_EQ(ledger->domain_snapshot(kGpu).committed, 30u);
}

TEST_F(Lifecycle, DropOfAPendingGateHolderFreesTheGate) {
    {
        // The reservation is still pending when the block ends, so its destructor has to give back
        // both the 100 bytes and the exclusive hold.
        auto r = booked(ledger, {named(provisional(claim(kGpu, 100, 40)), 5)});
        EXPECT_TRUE(ledger->domain_snapshot(kGpu).exclusive_held);
    }
    EXPECT_EQ(ledger->domain_snapshot(kGpu), DomainMemorySnapshot{});
    EXPECT_TRUE(domain_account_is_consistent(account(ledger, kGpu)));
}

TEST_F(Lifecycle, UnscopedDropLeavesScopedTalliesAlone) {
    // The unscoped reservation's bytes were never booked into a scope; dropping it must not take
    // them from the scoped one, whose commit would otherwise find its tallies short.
    auto scoped = booked(ledger, {claim(kSys, 100, 40)}, true, 2, exact_placement(1));
    {
        auto unscoped = booked(ledger, {claim(kSys, 60, 10)});
    }
    ASSERT_TRUE(scoped.commit().has_value());
    DomainAccount a = account(ledger, kSys);
    EXPECT_FALSE(a.quarantined);
    EXPECT_TRUE(domain_account_is_consistent(a));
    EXPECT_EQ(a.scopes.at(2).committed, 40u);
}

}  // namespace
}  // namespace vestral::memory_admission::test
