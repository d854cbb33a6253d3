/*
 * Exercises the ledger that tracks memory leases, their attachments and a bounded journal of
 * events. Handles share one ledger; registering through a handle yields a lease, transferring its
 * key yields an attachment, and settling or releasing adds events. Limits do not throw: a refusal
 * comes back as a lease that is not live or an empty optional, and status() keeps the counts and
 * the first failure. The closing test follows which request receipt's stamp each event carries
 * when the installed receipt changes between operations.
 */
#include <gtest/gtest.h>

#include <limits>

#include "execution/native_execution_scope.h"
#include "execution/request_execution_receipt.h"
#include "memory_admission/memory_lease_ledger.h"

namespace vestral::execution {
namespace {

// Sets just the ledger and the owner and leaves the other fields at their defaults, so a test that
// needs another journal bound or recording flag changes it on the returned handle.
MemoryLeaseLedgerHandle handle_on(std::shared_ptr<MemoryLeaseLedger> ledger, uint64_t owner = 7) {
    MemoryLeaseLedgerHandle h;
    h.ledger = std::move(ledger);
    h.owner_number = owner;
    return h;
}

// Equal tags give equal identities, which lets a test recognise its own lease in the journal.
ResourceIdentity identity(uint8_t tag) {
    ResourceIdentity id;
    id.component.fill(tag);
    id.lane_device = SystemMemoryLane{};
    return id;
}

// The ledger holds 1024 live leases. The next registration returns a lease that is not live, adds
// one to refused_registrations and marks the ledger incomplete.
TEST(MemoryLeaseLedger, LeaseCapacityIsBoundedAndTheRefusalCounted) {
    auto ledger = std::make_shared<MemoryLeaseLedger>();
    auto h = handle_on(ledger);
    std::vector<MemoryLease> leases;
    for (int i = 0; i < 1024; ++i) leases.push_back(register_memory_lease(h, identity(1), {}));
    EXPECT_TRUE(leases.back().live());
    MemoryLease refused = register_memory_lease(h, identity(1), {});
    EXPECT_FALSE(refused.live());
    auto s = ledger->status();
    EXPECT_EQ(s.refused_registrations, 1u);
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.first_failure, LedgerFailureReason::LeaseCapacityReached);
    // Releasing one lease frees a slot, so registering works again, yet the recorded first failure
    // stays: it tells what went wrong first, not the present state.
    release_memory_lease(leases.front());
    EXPECT_TRUE(register_memory_lease(h, identity(1), {}).live());
    EXPECT_EQ(ledger->status().first_failure, LedgerFailureReason::LeaseCapacityReached);
}

TEST(MemoryLeaseLedger, AttachmentCapacityIsBoundedPerLease) {
    auto ledger = std::make_shared<MemoryLeaseLedger>();
    auto h = handle_on(ledger);
    MemoryLease lease = register_memory_lease(h, identity(2), {});
    std::vector<LeaseAttachment> attachments;
    for (int i = 0; i < 256; ++i) {
        AttachmentDetail detail;
        // Owner 9 attaches to a lease that owner 7 registered. The lease key identifies the
        // target, and the handle only has to share the ledger. The call also fills in detail with
        // the lane device of the lease.
        auto a = transfer_memory_lease(handle_on(ledger, 9), lease.key(), detail);
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(std::holds_alternative<SystemMemoryLane>(detail.lane_device));
        attachments.push_back(std::move(*a));
    }
    AttachmentDetail detail;
    // With 256 attachments on this lease, one more is refused and counted, while the lease itself
    // stays usable.
    EXPECT_FALSE(transfer_memory_lease(h, lease.key(), detail).has_value());
    auto s = ledger->status();
    EXPECT_EQ(s.refused_attachments, 1u);
    EXPECT_EQ(s.first_failure, LedgerFailureReason::AttachmentCapacityReached);
    // Destroying the attachment objects gives their slots back, so the next transfer succeeds.
    attachments.clear();
    EXPECT_TRUE(transfer_memory_lease(h, lease.key(), detail).has_value());
}

TEST(MemoryLeaseLedger, JournalKeepsTheNewestEventsWithinItsBound) {
    auto ledger = std::make_shared<MemoryLeaseLedger>();
    auto h = handle_on(ledger);
    MemoryLease lease = register_memory_lease(h, identity(3), {});
    // The registration is the first event, so 16383 settlements bring the journal to exactly 16384
    // entries with nothing lost yet.
    for (int i = 0; i < 16383; ++i) settle_memory_lease(lease, {1, static_cast<uint64_t>(i)});
    EXPECT_TRUE(ledger->status().journal_complete);
    settle_memory_lease(lease, {1, 99999});  // the 16,385th event
    auto s = ledger->status();
    EXPECT_EQ(s.dropped_events, 1u);
    EXPECT_FALSE(s.journal_complete);
    EXPECT_EQ(s.first_journal_loss, JournalLossReason::JournalOverflow);
    auto journal = ledger->journal();
    ASSERT_EQ(journal.size(), 16384u);
    // The overflow pushed out the oldest entry, the registration, so the journal now begins with a
    // settlement and ends with the newest one.
    EXPECT_EQ(journal.front().kind, LeaseEventKind::Used);
    EXPECT_EQ(journal.back().job_token.number, 99999u);
}

// A reset through a recording handle empties the journal and clears its loss figures; through a
// handle that does not record it changes nothing. In neither case are leases touched.
TEST(MemoryLeaseLedger, JournalResetForgetsTheLossesOfARecordingLedgerOnly) {
    for (const bool recording : {true, false}) {
        SCOPED_TRACE(recording);
        auto ledger = std::make_shared<MemoryLeaseLedger>();
        auto h = handle_on(ledger);
        // With room for one event, the second registration pushes out the first, which gives the
        // single loss that the reset either forgets or keeps.
        h.journal_bound = 1;
        MemoryLease first = register_memory_lease(h, identity(1), {});
        MemoryLease second = register_memory_lease(h, identity(2), {});
        // Switched only after both registrations, since a handle that does not record could not
        // have made them.
        h.recording = recording;
        reset_lease_journal(h);
        const auto s = ledger->status();
        EXPECT_EQ(ledger->journal().empty(), recording);
        EXPECT_EQ(s.dropped_events, recording ? 0u : 1u);
        EXPECT_EQ(s.journal_complete, recording);
        EXPECT_EQ(s.first_journal_loss.has_value(), !recording);
        EXPECT_EQ(s.live_leases, 2u) << "the leases themselves stay";
    }
}

// Only the first release counts. The second release and the late settlement add no event and raise
// no failure. A release takes no job argument, so its event repeats the job given at registration,
// {1, 11}.
TEST(MemoryLeaseLedger, ReleaseIsIdempotentAndCarriesTheRegisteringJob) {
    auto ledger = std::make_shared<MemoryLeaseLedger>();
    auto h = handle_on(ledger);
    MemoryLease lease = register_memory_lease(h, identity(4), {1, 11});
    release_memory_lease(lease);
    release_memory_lease(lease);
    settle_memory_lease(lease, {1, 12});
    auto journal = ledger->journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].kind, LeaseEventKind::Registered);
    EXPECT_EQ(journal[0].identity, identity(4));
    EXPECT_EQ(journal[1].kind, LeaseEventKind::Released);
    EXPECT_EQ(journal[1].job_token, (ExecutionSlot{1, 11}));
    EXPECT_TRUE(ledger->status().complete);
}

TEST(MemoryLeaseLedger, ReleasingALeaseWithLiveAttachmentsIsAMismatch) {
    auto ledger = std::make_shared<MemoryLeaseLedger>();
    auto h = handle_on(ledger);
    MemoryLease lease = register_memory_lease(h, identity(5), {});
    AttachmentDetail detail;
    auto attachment = transfer_memory_lease(h, lease.key(), detail);
    ASSERT_TRUE(attachment.has_value());
    // The release is carried out even though an attachment is live: the lease count drops to 0 and
    // a Released event is written, while the mismatch is kept as the first failure.
    release_memory_lease(lease);
    auto s = ledger->status();
    EXPECT_EQ(s.first_failure, LedgerFailureReason::LedgerMismatch);
    EXPECT_EQ(s.live_leases, 0u);
    EXPECT_EQ(ledger->journal().back().kind, LeaseEventKind::Released);
    // The attachment went with the lease; releasing it later is one more mismatch, no event.
    release_lease_attachment(*attachment);
    EXPECT_EQ(ledger->journal().back().kind, LeaseEventKind::Released);
    AttachmentDetail unknown;
    // No lease has the id 999, so there is nothing to attach to.
    EXPECT_FALSE(transfer_memory_lease(h, LeaseKey{7, 999}, unknown).has_value());
}

TEST(MemoryLeaseLedger, ExhaustedIdsCloseTheLedger) {
    // The argument is the first id handed out. Starting at the maximum leaves exactly one usable
    // id, so the second registration runs out and closes the ledger.
    auto ledger = std::make_shared<MemoryLeaseLedger>(std::numeric_limits<uint64_t>::max());
    auto h = handle_on(ledger);
    MemoryLease last = register_memory_lease(h, identity(6), {});
    ASSERT_TRUE(last.live());
    EXPECT_EQ(last.key().id, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(register_memory_lease(h, identity(6), {}).live());
    auto s = ledger->status();
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.first_failure, LedgerFailureReason::LeaseIdsExhausted);
    const size_t events = ledger->journal().size();
    release_memory_lease(last);  // a closed ledger records nothing
    EXPECT_EQ(ledger->journal().size(), events);
    // The release changed no counter either, so the last lease still counts as live.
    EXPECT_EQ(ledger->status().live_leases, 1u);
    EXPECT_FALSE(recording_ledger_handle(h).has_value());
}

// Declining to record is not a failure: the lease is not live and the journal is empty, yet the
// ledger still reports itself complete.
TEST(MemoryLeaseLedger, HandleThatDoesNotRecordRegistersNothing) {
    auto ledger = std::make_shared<MemoryLeaseLedger>();
    auto h = handle_on(ledger);
    h.recording = false;
    EXPECT_FALSE(register_memory_lease(h, identity(7), {}).live());
    EXPECT_FALSE(recording_ledger_handle(h).has_value());
    EXPECT_FALSE(recording_ledger_handle(std::nullopt).has_value());
    EXPECT_TRUE(ledger->journal().empty());
    EXPECT_TRUE(ledger->status().complete);
}

// Installs a recorder whose receipt carries `stamp` on the calling thread.
PreviousNativeExecutionScope enter_receipt(const std::shared_ptr<RequestExecutionReceipt>& receipt) {
    NativeExecutionScope scope;
    scope.receipt_recorder = RequestReceiptRecorder{receipt_scope_handles(receipt), {}};
    return enter_native_execution_scope(std::move(scope));
}

// Different tags give receipts with different stamps, so a journal entry reveals which receipt it
// was recorded under.
std::shared_ptr<RequestExecutionReceipt> stamped(uint8_t tag) {
    LabelHash stamp;
    stamp.fill(tag);
    return std::make_shared<RequestExecutionReceipt>(ReceiptSettings{.stamp = stamp});
}

// Registered, Attached and Used events take the stamp of the receipt installed at that moment.
// Later events about an attachment, and the release of a lease, take the stamp remembered from
// their creation, even when another receipt or a closed one is installed by then.
TEST(MemoryLeaseLedger, EventsCarryTheReceiptStampOfTheirKind) {
    auto ledger = std::make_shared<MemoryLeaseLedger>();
    auto h = handle_on(ledger);
    auto first = stamped(0xA1), second = stamped(0xB2), closed = stamped(0xC3);
    closed->close();
    EXPECT_FALSE(current_receipt_stamp().has_value());
    // Declared outside the blocks so that they outlive the receipt under which they were created
    // and can be used under the next ones.
    MemoryLease lease;
    std::optional<LeaseAttachment> attachment;
    {
        auto entered = enter_receipt(first);
        lease = register_memory_lease(h, identity(8), {1, 1});
        AttachmentDetail detail;
        attachment = transfer_memory_lease(h, lease.key(), detail);
        ASSERT_TRUE(attachment.has_value());
    }
    {
        auto entered = enter_receipt(second);
        settle_memory_lease(lease, {1, 2});
        set_attachment_outcome(*attachment, 2);
        release_lease_attachment(*attachment);
    }
    {
        auto entered = enter_receipt(closed);
        EXPECT_FALSE(current_receipt_stamp().has_value());
        // A closed receipt supplies no stamp, but the settlement is still journaled, with an empty
        // one.
        settle_memory_lease(lease, {1, 3});
        release_memory_lease(lease);
    }
    struct Case {
        LeaseEventKind kind;
        std::optional<LabelHash> stamp;
    };
    const std::vector<Case> expected = {
        {LeaseEventKind::Registered, first->current_stamp()},   // now
        {LeaseEventKind::Attached, first->current_stamp()},     // now
        {LeaseEventKind::Used, second->current_stamp()},        // now
        {LeaseEventKind::AttachmentOutcome, first->current_stamp()},   // the attachment's
        {LeaseEventKind::AttachmentReleased, first->current_stamp()},  // the attachment's
        {LeaseEventKind::Used, std::nullopt},                   // the receipt is closed
        {LeaseEventKind::Released, first->current_stamp()},     // the registration's
    };
    auto journal = ledger->journal();
    ASSERT_EQ(journal.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(journal[i].kind, expected[i].kind) << i;
        EXPECT_EQ(journal[i].stamp, expected[i].stamp) << i;
    }
    EXPECT_TRUE(ledger->status().complete);
}

}  // namespace
}  // namespace vestral::execution
