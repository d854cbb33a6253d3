/*
 * Exercises bind_owner_reservations, which gives a booked reservation an owner lease and attaches
 * a phase record to those children whose domain has an entry. From then on the lifecycle calls of
 * the reservation also update the lease ledger: commit and reconcile set the outcome, a drop
 * removes the records, and a release after failure leaves them registered. The tests compare the
 * phase kept on the child with the copy stored in the lease ledger.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace vestral::memory_admission::test {
namespace {


class OwnerBinding : public ::testing::Test {
protected:
    std::shared_ptr<ExecutionMemoryLedger> ledger = std::make_shared<ExecutionMemoryLedger>();
    std::shared_ptr<execution::MemoryLeaseLedger> leases = std::make_shared<execution::MemoryLeaseLedger>();
    execution::MemoryLeaseLedgerHandle handle{leases, 3};
    execution::ResourceIdentity identity;

    // Whether ledger_view is present matters later: commit fills in a view that is already there
    // but does not add one.
    static ExecutionPhaseRecord record(uint64_t word, bool with_view = true) {
        ExecutionPhaseRecord r;
        r.owner_word = word;
        if (with_view) r.ledger_view = LedgerView{};
        return r;
    }
    // The device is child 0 and system memory child 1, which the tests rely on when they index.
    // The scope and placement are fixed so that a test can tell the reservation's placement from
    // one carried by a phase record.
    ExecutionMemoryReservation bound(std::vector<PhaseEntry> phases) {
        auto r = booked(ledger, {claim(kGpu, 100, 40), claim(kSys, 10, 10)}, true, 4, exact_placement(2));
        bind_owner_reservations(r, handle, identity, std::move(phases));
        return r;
    }
    // Usable only while the child holds its domain lease, since both keys are read from it.
    std::optional<execution::MemoryLeaseLedger::AttachmentRecord> record_of(const ReservationChild& child) const {
        return leases->attachment_record(child.domain_lease->lease_key(), child.domain_lease->key());
    }
};

TEST_F(OwnerBinding, ChildrenMoveOntoRecordsUnderTheOwner) {
    // Two entries name the device, none names system memory, and one names a domain that was not
    // reserved. The last has no child to attach to and has no effect.
    auto r = bound({{kGpu, record(1)}, {kGpu, record(2)}, {device("elsewhere"), record(3)}});
    ASSERT_TRUE(r.owner_lease() && r.owner_lease()->live());
    const auto& gpu = r.children()[0];
    ASSERT_TRUE(gpu.domain_lease.has_value());
    EXPECT_EQ(gpu.phase->owner_word, 2u);  // the later entry of a domain wins
    // The record was passed in without a placement; the one seen here comes from the reservation.
    EXPECT_EQ(gpu.phase->placement, exact_placement(2));
    EXPECT_FALSE(r.children()[1].domain_lease.has_value());  // no entry: unchanged
    EXPECT_EQ(leases->status().live_leases, 1u);
}

TEST_F(OwnerBinding, NothingIsBoundWithoutARecordingLedgerOrChildren) {
    auto empty = ledger->reserve_core({{}}, false, 0, {{}});
    ASSERT_TRUE(empty.has_value());
    bind_owner_reservations(empty->front(), handle, identity, {{kGpu, record(1)}});
    EXPECT_FALSE(empty->front().owner_lease().has_value());
    // Both halves use the same lease ledger, so the empty journal checked at the end covers the
    // reservation without children as well as the handle that does not record.
    handle.recording = false;
    auto r = bound({{kGpu, record(1)}});
    EXPECT_FALSE(r.owner_lease().has_value());
    EXPECT_FALSE(r.children()[0].domain_lease.has_value());
    EXPECT_TRUE(leases->journal().empty());
}

TEST_F(OwnerBinding, CommitAndReconcileSetTheRecordsAndPublishTheLedgerView) {
    // The second entry has no ledger view, so its record must still lack one after the commit.
    auto committed = bound({{kGpu, record(1)}, {kSys, record(2, false)}});
    ASSERT_TRUE(committed.commit().has_value());
    auto gpu = record_of(committed.children()[0]);
    ASSERT_TRUE(gpu.has_value());
    EXPECT_EQ(gpu->outcome, 2);
    EXPECT_EQ(gpu->detail.phase->ledger_view->committed, (CommitmentSlot{true, 40}));
    EXPECT_EQ(committed.children()[0].phase->retained_commitment, (CommitmentSlot{true, 40}));
    EXPECT_FALSE(record_of(committed.children()[1])->detail.phase->ledger_view.has_value());

    auto reconciled = bound({{kGpu, record(3)}});
    std::vector<DomainMemoryObservation> seen = {
        {kGpu, 16 * kGiB, 16 * kGiB, ObservationConfidence::DeviceSnapshot, 90, 30},
        {kSys, 16 * kGiB, 16 * kGiB, ObservationConfidence::DeviceSnapshot, 5, 5}};
    ASSERT_TRUE(reconciled.reconcile(seen).has_value());
    EXPECT_EQ(record_of(reconciled.children()[0])->outcome, 2);
    // The observed peak of 90 replaces the quoted 100 in the phase.
    EXPECT_EQ(reconciled.children()[0].phase->peak_commitment, (CommitmentSlot{true, 90}));
    auto events = leases->journal();
    int outcomes_of_reconciled = 0;
    for (const auto& e : events) {
        // The journal also holds the events of the first reservation, so they are filtered by the
        // key of this child's record.
        if (e.kind == execution::LeaseEventKind::AttachmentOutcome && e.attachment == reconciled.children()[0].domain_lease->key()) {
            ++outcomes_of_reconciled;
        }
    }
    EXPECT_EQ(outcomes_of_reconciled, 2);  // state 1, then 2
}

TEST_F(OwnerBinding, ReleaseAfterFailureLeavesTheRecordsRegistered) {
    // The keys are copied before the release because the child gives up its domain lease there and
    // could no longer supply them.
    execution::LeaseKey gpu_lease, gpu_record;
    {
        auto r = bound({{kGpu, record(1)}, {kSys, record(2)}});
        gpu_lease = r.children()[0].domain_lease->lease_key();
        gpu_record = r.children()[0].domain_lease->key();
        r.release_after_failure();
        EXPECT_FALSE(r.owner_lease().has_value());
        EXPECT_FALSE(r.children()[0].domain_lease.has_value());
        EXPECT_EQ(r.children()[0].phase->peak_commitment, (CommitmentSlot{true, 100}));
    }
    auto kept = leases->attachment_record(gpu_lease, gpu_record);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->outcome, 3);
    // The reservation was still pending, so its full peak of 100 is written off, not the 40 it
    // would have retained.
    EXPECT_EQ(kept->detail.phase->ledger_view->unreclaimable, (CommitmentSlot{true, 100}));
    EXPECT_EQ(leases->status().live_leases, 1u);
    EXPECT_TRUE(leases->status().complete);
}

TEST_F(OwnerBinding, DropReleasesTheRecordsAndTheOwner) {
    {
        // One reservation is dropped while pending and the other after its commit; both ways have
        // to bring the count of live leases back to 0.
        auto pending = bound({{kGpu, record(1)}});
        auto committed = bound({{kGpu, record(2)}});
        ASSERT_TRUE(committed.commit().has_value());
        EXPECT_EQ(leases->status().live_leases, 2u);
    }
    EXPECT_EQ(leases->status().live_leases, 0u);
    EXPECT_TRUE(leases->status().complete);  // records went before their owners
}

TEST_F(OwnerBinding, PublishedPhasesKeepTheStoredPlacement) {
    auto r = bound({{kGpu, record(1)}});
    ExecutionPhaseRecord update = record(9);
    update.placement = exact_placement(7);
    // The update carries placement 7 while the stored record has 2. The owner word changes, but
    // the placement stays what it was when the record was bound.
    publish_reservation_phases(r, {{kGpu, update}, {kSys, record(8)}});
    EXPECT_EQ(r.children()[0].phase->owner_word, 9u);
    EXPECT_EQ(record_of(r.children()[0])->detail.phase->placement, exact_placement(2));
    EXPECT_FALSE(r.children()[1].phase.has_value());  // no lease: unchanged
}

}  // namespace
}  // namespace vestral::memory_admission::test
