/*
 * Keeps the books on live leases and their attachments, with one mutex guarding entries, journal
 * and status. Registration makes an entry and hands back a lease object; a transfer adds an
 * attachment inside that entry. Both objects carry a copy of the ledger handle, which leads later
 * calls back here and, once emptied, turns them into no-ops. Attachments have to be released
 * before their lease, or the books are marked incomplete. After the ledger closes, its status and
 * journal can still be read but no longer change.
 */
#include "memory_admission/memory_lease_ledger.h"

#include <limits>
#include <utility>

#include "common/assert.h"
#include "memory_admission/execution_scope_reads.h"

namespace vestral::execution {

namespace {

// Stops at the maximum instead of wrapping, so a counter that has seen losses can't return to zero
// and look clean.
uint64_t saturating_increment(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

// Reads the closed flag without locking, so callers hold the ledger's mutex.
bool records(const MemoryLeaseLedger::Status& status, const MemoryLeaseLedgerHandle& handle) {
    return handle.recording && !status.closed;
}

}  // namespace

MemoryLeaseLedger::Status MemoryLeaseLedger::status() const {
    std::lock_guard lock(mutex_);
    Status out = status_;
    // The count is filled in on the copy alone; the stored status doesn't track it.
    out.live_leases = leases_.size();
    return out;
}

std::optional<MemoryLeaseLedger::AttachmentRecord> MemoryLeaseLedger::attachment_record(LeaseKey lease, LeaseKey attachment) const {
    std::lock_guard lock(mutex_);
    auto entry = leases_.find(lease);
    if (entry == leases_.end()) return std::nullopt;
    auto found = entry->second.attachments.find(attachment);
    if (found == entry->second.attachments.end()) return std::nullopt;
    return found->second;
}

std::vector<LeaseEvent> MemoryLeaseLedger::journal() const {
    std::lock_guard lock(mutex_);
    return {journal_.begin(), journal_.end()};
}

// Needs the mutex held. The first reason is kept because later mismatches are often consequences
// of it, and no code here sets the complete flag back to true.
void MemoryLeaseLedger::mark_failure(LedgerFailureReason reason) {
    status_.complete = false;
    if (!status_.first_failure) status_.first_failure = reason;
}

// Ids come from a counter whose zero means the space is used up; the largest value is still
// handed out, and the request after it closes the ledger.
std::optional<uint64_t> MemoryLeaseLedger::take_id(std::atomic<uint64_t>& counter) {
    // With the counter at 1, the caller gets 1 and 2 is stored. At the maximum, the caller gets
    // the maximum and 0 is stored, so the next request closes the ledger. A failed exchange
    // reloads the id, which is why the zero test sits inside the loop.
    uint64_t id = counter.load();
    do {
        if (id == 0) {
            status_.closed = true;
            mark_failure(LedgerFailureReason::LeaseIdsExhausted);
            return std::nullopt;
        }
    } while (!counter.compare_exchange_weak(id, id == std::numeric_limits<uint64_t>::max() ? 0 : id + 1));
    return id;
}

void MemoryLeaseLedger::append(LeaseEvent event, uint64_t bound) {
    // With a bound of 3 and three events held, the oldest goes and the size stays 3. At most one
    // event is dropped per append, so a smaller bound stops growth but doesn't shrink a longer
    // journal. The empty test keeps a bound of 0 from popping an empty deque; one event is then
    // still kept.
    if (journal_.size() >= bound && !journal_.empty()) {
        journal_.pop_front();
        status_.dropped_events = saturating_increment(status_.dropped_events);
        status_.journal_complete = false;
        if (!status_.first_journal_loss) status_.first_journal_loss = JournalLossReason::JournalOverflow;
    }
    journal_.push_back(std::move(event));
}

// Moving an optional leaves its source engaged, so the exchange is what empties the other handle
// and keeps a lease from being released twice.
MemoryLease::MemoryLease(MemoryLease&& other) noexcept
    : key_(other.key_), job_token_(other.job_token_), stamp_(other.stamp_), handle_(std::exchange(other.handle_, std::nullopt)) {}

MemoryLease& MemoryLease::operator=(MemoryLease&& other) noexcept {
    if (this != &other) {
        // The lease held so far must go first, since its release still needs the key, token and
        // stamp overwritten below.
        release_memory_lease(*this);
        key_ = other.key_;
        job_token_ = other.job_token_;
        stamp_ = other.stamp_;
        handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
}

MemoryLease::~MemoryLease() { release_memory_lease(*this); }

LeaseAttachment::LeaseAttachment(LeaseAttachment&& other) noexcept
    : job_token_(other.job_token_),
      stamp_(other.stamp_),
      handle_(std::exchange(other.handle_, std::nullopt)),
      lease_(other.lease_),
      attachment_(other.attachment_) {}

LeaseAttachment& LeaseAttachment::operator=(LeaseAttachment&& other) noexcept {
    if (this != &other) {
        release_lease_attachment(*this);
        job_token_ = other.job_token_;
        stamp_ = other.stamp_;
        handle_ = std::exchange(other.handle_, std::nullopt);
        lease_ = other.lease_;
        attachment_ = other.attachment_;
    }
    return *this;
}

LeaseAttachment::~LeaseAttachment() { release_lease_attachment(*this); }

MemoryLease register_memory_lease(const MemoryLeaseLedgerHandle& handle, ResourceIdentity identity,
                                  ExecutionSlot job_token) {
    MemoryLease lease;
    if (!handle.ledger) return lease;
    const std::optional<LabelHash> stamp = current_receipt_stamp();
    MemoryLeaseLedger& l = *handle.ledger;
    std::lock_guard lock(l.mutex_);
    if (!records(l.status_, handle)) return lease;
    // Checked before an id is taken, so a refusal uses none up. With 1024 live leases the next
    // registration is refused, but the ledger stays open and a release makes room again.
    if (l.leases_.size() >= MemoryLeaseLedger::kMaxLiveLeases) {
        l.status_.refused_registrations = saturating_increment(l.status_.refused_registrations);
        l.mark_failure(LedgerFailureReason::LeaseCapacityReached);
        return lease;
    }
    auto id = l.take_id(l.next_lease_id_);
    if (!id) return lease;
    LeaseKey key{handle.owner_number, *id};
    // The entry copies the identity before the event below moves it away; swapping the two steps
    // would store a moved-from identity.
    l.leases_.emplace(key, MemoryLeaseLedger::LeaseEntry{identity, {}});
    l.append({.kind = LeaseEventKind::Registered, .stamp = stamp, .lease = key, .job_token = job_token, .identity = std::move(identity)},
             handle.journal_bound);
    lease.key_ = key;
    lease.job_token_ = job_token;
    lease.stamp_ = stamp;
    // Setting the handle makes the lease live, so the early returns above give back one whose
    // destructor does nothing. The copy also shares ownership of the ledger, which therefore
    // outlives the lease.
    lease.handle_ = handle;
    return lease;
}

void settle_memory_lease(const MemoryLease& lease, ExecutionSlot job_token) {
    if (!lease.handle_) return;
    const std::optional<LabelHash> stamp = current_receipt_stamp();
    MemoryLeaseLedger& l = *lease.handle_->ledger;
    std::lock_guard lock(l.mutex_);
    if (!records(l.status_, *lease.handle_)) return;
    if (l.leases_.contains(lease.key_)) {
        // The event carries the token passed in and the current stamp, which may differ from those
        // the lease was registered with.
        l.append({.kind = LeaseEventKind::Used, .stamp = stamp, .lease = lease.key_, .job_token = job_token}, lease.handle_->journal_bound);
    } else {
        l.mark_failure(LedgerFailureReason::LedgerMismatch);
    }
}

std::optional<LeaseAttachment> transfer_memory_lease(const MemoryLeaseLedgerHandle& handle, LeaseKey lease,
                                                     AttachmentDetail& detail) {
    if (!handle.ledger) return std::nullopt;
    const ExecutionSlot job_token = current_job_token_slot();
    const std::optional<LabelHash> stamp = current_receipt_stamp();
    MemoryLeaseLedger& l = *handle.ledger;
    std::lock_guard lock(l.mutex_);
    if (!records(l.status_, handle)) return std::nullopt;
    auto entry = l.leases_.find(lease);
    if (entry == l.leases_.end()) {
        l.mark_failure(LedgerFailureReason::LedgerMismatch);
        return std::nullopt;
    }
    // Written as soon as the lease is found, so the caller's detail is changed even when the
    // attachment is then refused.
    detail.lane_device = entry->second.identity.lane_device;
    if (entry->second.attachments.size() >= MemoryLeaseLedger::kMaxAttachmentsPerLease) {
        l.status_.refused_attachments = saturating_increment(l.status_.refused_attachments);
        l.mark_failure(LedgerFailureReason::AttachmentCapacityReached);
        return std::nullopt;
    }
    // Attachment ids have their own counter, so an attachment and a lease may both be numbered {7,
    // 1}. Running out of them closes the whole ledger, as running out of lease ids does.
    auto id = l.take_id(l.next_attachment_id_);
    if (!id) return std::nullopt;
    VESTRAL_ASSERT(l.leases_.contains(lease), "owner was checked above");
    LeaseKey key{handle.owner_number, *id};
    entry->second.attachments.emplace(key, MemoryLeaseLedger::AttachmentEntry{detail, 0});
    l.append({.kind = LeaseEventKind::Attached, .stamp = stamp, .lease = lease, .attachment = key, .job_token = job_token, .detail = detail},
             handle.journal_bound);
    LeaseAttachment out;
    out.job_token_ = job_token;
    out.stamp_ = stamp;
    out.handle_ = handle;
    out.lease_ = lease;
    out.attachment_ = key;
    return out;
}

void release_memory_lease(MemoryLease& lease) {
    if (!lease.handle_) return;
    // Taking the handle out first makes a second release return at once. The local copy is
    // declared before the lock, so the mutex is unlocked before what may be the last reference to
    // the ledger goes.
    MemoryLeaseLedgerHandle handle = std::move(*lease.handle_);
    lease.handle_.reset();
    MemoryLeaseLedger& l = *handle.ledger;
    std::lock_guard lock(l.mutex_);
    if (!records(l.status_, handle)) return;
    auto entry = l.leases_.find(lease.key_);
    if (entry == l.leases_.end()) {
        l.mark_failure(LedgerFailureReason::LedgerMismatch);
        return;
    }
    // Leftover attachments are recorded as a mismatch but don't stop the release; they vanish with
    // the entry, and releasing one later finds no lease and reports a mismatch again.
    if (!entry->second.attachments.empty()) l.mark_failure(LedgerFailureReason::LedgerMismatch);
    l.leases_.erase(entry);
    l.append({.kind = LeaseEventKind::Released, .stamp = lease.stamp_, .lease = lease.key_, .job_token = lease.job_token_}, handle.journal_bound);
}

void set_attachment_outcome(const LeaseAttachment& attachment, uint8_t outcome) {
    if (!attachment.handle_) return;
    MemoryLeaseLedger& l = *attachment.handle_->ledger;
    std::lock_guard lock(l.mutex_);
    if (!records(l.status_, *attachment.handle_)) return;
    auto entry = l.leases_.find(attachment.lease_);
    // An unknown lease gives a value-initialised iterator as filler; the next test checks the
    // lease first and so never compares it.
    auto att = entry == l.leases_.end() ? decltype(entry->second.attachments.end()){} : entry->second.attachments.find(attachment.attachment_);
    if (entry == l.leases_.end() || att == entry->second.attachments.end()) {
        l.mark_failure(LedgerFailureReason::LedgerMismatch);
        return;
    }
    att->second.outcome = outcome;
    l.append({.kind = LeaseEventKind::AttachmentOutcome, .stamp = attachment.stamp_, .lease = attachment.lease_, .attachment = attachment.attachment_,
              .job_token = attachment.job_token_, .outcome = outcome},
             attachment.handle_->journal_bound);
}

void MemoryLeaseLedger::update_detail(const MemoryLeaseLedgerHandle& handle, LeaseKey lease, LeaseKey attachment,
                                      const std::function<void(AttachmentDetail&)>& update) {
    std::lock_guard lock(mutex_);
    if (!records(status_, handle)) return;
    auto entry = leases_.find(lease);
    if (entry == leases_.end() || !entry->second.attachments.contains(attachment)) {
        mark_failure(LedgerFailureReason::LedgerMismatch);
        return;
    }
    // The callback runs with the mutex held, so it must not call back into the ledger: the lock
    // isn't recursive.
    update(entry->second.attachments.at(attachment).detail);
}

void update_attachment_phase(const LeaseAttachment& attachment, memory_admission::ExecutionPhaseRecord phase) {
    if (!attachment.handle_) return;
    attachment.handle_->ledger->update_detail(*attachment.handle_, attachment.lease_, attachment.attachment_, [&](AttachmentDetail& detail) {
        // The first phase brings its own placement. If P is already recorded and the new phase
        // carries Q, the new phase is stored with P.
        if (detail.phase) phase.placement = detail.phase->placement;
        detail.phase = std::move(phase);
    });
}

void update_attachment_row(const LeaseAttachment& attachment, MemoryDomainRow row) {
    if (!attachment.handle_) return;
    attachment.handle_->ledger->update_detail(*attachment.handle_, attachment.lease_, attachment.attachment_,
                                              [&](AttachmentDetail& detail) { detail.domain_row = std::move(row); });
}

void release_lease_attachment(LeaseAttachment& attachment) {
    if (!attachment.handle_) return;
    MemoryLeaseLedgerHandle handle = std::move(*attachment.handle_);
    attachment.handle_.reset();
    MemoryLeaseLedger& l = *handle.ledger;
    std::lock_guard lock(l.mutex_);
    if (!records(l.status_, handle)) return;
    auto entry = l.leases_.find(attachment.lease_);
    // Erasing by key returns 0 for an unknown attachment, so lookup and removal are one step, and
    // a mismatch writes no event.
    if (entry == l.leases_.end() || entry->second.attachments.erase(attachment.attachment_) == 0) {
        l.mark_failure(LedgerFailureReason::LedgerMismatch);
        return;
    }
    l.append({.kind = LeaseEventKind::AttachmentReleased, .stamp = attachment.stamp_, .lease = attachment.lease_, .attachment = attachment.attachment_,
              .job_token = attachment.job_token_},
             handle.journal_bound);
}

std::optional<MemoryLeaseLedgerHandle> recording_ledger_handle(std::optional<MemoryLeaseLedgerHandle> handle) {
    if (!handle || !handle->ledger) return std::nullopt;
    std::lock_guard lock(handle->ledger->mutex_);
    if (!records(handle->ledger->status_, *handle)) return std::nullopt;
    // True only at this moment: the ledger may close once the lock is dropped, so the recording
    // operations test again for themselves.
    return handle;
}

void reset_lease_journal(const MemoryLeaseLedgerHandle& handle) {
    if (!handle.ledger) return;
    MemoryLeaseLedger& l = *handle.ledger;
    std::lock_guard lock(l.mutex_);
    if (!records(l.status_, handle)) return;
    // Live leases, refusal counts, the first failure and the id counters are kept. A lease
    // registered before the reset can therefore show a release in the new journal without its
    // registration.
    l.journal_.clear();
    l.status_.dropped_events = 0;
    l.status_.journal_complete = true;
    l.status_.first_journal_loss.reset();
}

}  // namespace vestral::execution
