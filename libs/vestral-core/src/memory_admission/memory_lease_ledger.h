#pragma once
// The lease ledger of one native execution services instance: the live native resources a job
// created or holds, the owners they are attached to, a bounded journal of lease events, and the
// counters and flags that say whether its books are complete. No operation fails towards its
// caller: a refusal yields an inactive lease or no attachment and is recorded here instead.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "memory_admission/execution_slot.h"
#include "memory_admission/phase_record.h"
#include "memory_admission/resource_identity.h"

namespace vestral::execution {

struct MemoryLeaseLedgerHandle;
class MemoryLease;
class LeaseAttachment;
struct AttachmentDetail;

struct LeaseKey {
    uint64_t owner = 0, id = 0;
    auto operator<=>(const LeaseKey&) const = default;
};

enum class LedgerFailureReason : uint8_t { LeaseIdsExhausted = 2, LeaseCapacityReached = 4, AttachmentCapacityReached = 5, LedgerMismatch = 7 };
enum class JournalLossReason : uint8_t { JournalOverflow = 3, ReportedLoss = 6 };

// The amounts an admitted host state was admitted with, kept with its system-memory owner.
struct SystemMemoryRecord {
    uint64_t quoted_retained = 0, admitted_peak = 0, admitted_retained = 0;
    LabelHash domain{};         // ("domain-system-memory", "system-memory")
    LabelHash resource_kind{};  // ("resource-kind", "system-memory")
    bool flag = false;
    bool operator==(const SystemMemoryRecord&) const = default;
};

// A memory domain as an attachment names it: the domain's label hash, whether it is a physical
// device, and then the heap number.
struct DomainReference {
    LabelHash label{};
    bool physical = false;
    std::optional<uint32_t> heap_index;
    bool operator==(const DomainReference&) const = default;
};

// What a backend last reported for a domain.
struct DomainRowStatistics {
    uint64_t total_bytes = 0, available_bytes = 0, device_used_bytes = 0, backend_owned_bytes = 0, stats_generation = 0;
    std::optional<uint64_t> budget_bytes;
    bool operator==(const DomainRowStatistics&) const = default;
};

// The execution-memory ledger's reading of a domain when the row was made.
struct DomainGateReading {
    uint64_t pending = 0, committed = 0, unreclaimable = 0;
    bool operator==(const DomainGateReading&) const = default;
};

// One memory domain of what an attachment holds: the device (none for system memory), the known
// byte counts, the resource kind's reference followed by the domain's twice, the domain's
// combined class byte and its entry byte, and for a native owner the domain's statistics and the
// ledger's reading of it.
struct MemoryDomainRow {
    std::optional<std::string> physical_device;
    uint32_t device_number = 0;
    std::array<uint64_t, 3> bytes{};
    std::array<DomainReference, 3> references{};
    uint8_t class_byte = 0;
    uint8_t entry_byte = 0;
    std::optional<DomainRowStatistics> statistics;
    std::optional<DomainGateReading> gate;
    bool operator==(const MemoryDomainRow&) const = default;
};

// What an attachment records about its owner's hold on a lease: for a reservation child, the
// phase record of its domain; for a system-memory owner, its memory record; for a resource that
// lives in one domain, that domain's row.
struct AttachmentDetail {
    LaneDeviceRecord lane_device;
    std::optional<memory_admission::ExecutionPhaseRecord> phase;
    std::optional<SystemMemoryRecord> memory;
    std::optional<MemoryDomainRow> domain_row;
};

enum class LeaseEventKind : uint8_t { Registered, Used, Released, Attached, AttachmentOutcome, AttachmentReleased };

struct LeaseEvent {
    LeaseEventKind kind = LeaseEventKind::Registered;
    std::optional<LabelHash> stamp;  // the receipt's stamp (see the table of kinds)
    LeaseKey lease;
    LeaseKey attachment;
    ExecutionSlot job_token;
    std::optional<ResourceIdentity> identity;
    std::optional<AttachmentDetail> detail;
    uint8_t outcome = 0;
};

class MemoryLeaseLedger {
public:
    static constexpr size_t kMaxLiveLeases = 1024;
    static constexpr size_t kMaxAttachmentsPerLease = 256;
    static constexpr uint64_t kJournalBound = 16384;

    // Test hook: the next lease id to hand out.
    explicit MemoryLeaseLedger(uint64_t first_lease_id = 1) : next_lease_id_(first_lease_id) {}

    struct Status {
        bool closed = false, complete = true, journal_complete = true;
        std::optional<LedgerFailureReason> first_failure;
        std::optional<JournalLossReason> first_journal_loss;
        uint64_t refused_registrations = 0, refused_attachments = 0, dropped_events = 0;
        size_t live_leases = 0;
    };
    Status status() const;
    std::vector<LeaseEvent> journal() const;
    struct AttachmentRecord {
        AttachmentDetail detail;
        uint8_t outcome = 0;
    };
    // The record of a live attachment, for inspection.
    std::optional<AttachmentRecord> attachment_record(LeaseKey lease, LeaseKey attachment) const;

private:
    friend MemoryLease register_memory_lease(const MemoryLeaseLedgerHandle&, ResourceIdentity, ExecutionSlot);
    friend void settle_memory_lease(const MemoryLease&, ExecutionSlot);
    friend std::optional<LeaseAttachment> transfer_memory_lease(const MemoryLeaseLedgerHandle&, LeaseKey, AttachmentDetail&);
    friend void release_memory_lease(MemoryLease&);
    friend void set_attachment_outcome(const LeaseAttachment&, uint8_t);
    friend void update_attachment_phase(const LeaseAttachment&, memory_admission::ExecutionPhaseRecord);
    friend void update_attachment_row(const LeaseAttachment&, MemoryDomainRow);
    friend void release_lease_attachment(LeaseAttachment&);
    friend std::optional<MemoryLeaseLedgerHandle> recording_ledger_handle(std::optional<MemoryLeaseLedgerHandle>);
    friend void reset_lease_journal(const MemoryLeaseLedgerHandle&);
    using AttachmentEntry = AttachmentRecord;
    struct LeaseEntry {
        ResourceIdentity identity;
        std::map<LeaseKey, AttachmentEntry> attachments;
    };

    std::optional<uint64_t> take_id(std::atomic<uint64_t>& counter);
    void append(LeaseEvent event, uint64_t bound);
    void mark_failure(LedgerFailureReason reason);
    // Changes a live attachment's detail under the lock; an unknown one marks the ledger.
    void update_detail(const MemoryLeaseLedgerHandle& handle, LeaseKey lease, LeaseKey attachment,
                       const std::function<void(AttachmentDetail&)>& update);

    mutable std::mutex mutex_;
    std::map<LeaseKey, LeaseEntry> leases_;
    std::deque<LeaseEvent> journal_;
    Status status_;
    std::atomic<uint64_t> next_lease_id_;
    std::atomic<uint64_t> next_attachment_id_{1};
};

// A services instance's way into its ledger; the execution scope carries one per thread.
struct MemoryLeaseLedgerHandle {
    std::shared_ptr<MemoryLeaseLedger> ledger;
    uint64_t owner_number = 0;
    uint64_t journal_bound = MemoryLeaseLedger::kJournalBound;
    std::optional<std::array<uint8_t, 32>> receipt_key;
    bool recording = true;
};

// A registered resource; inactive when nothing was recorded. Release is idempotent.
class MemoryLease {
public:
    MemoryLease() = default;
    MemoryLease(MemoryLease&& other) noexcept;
    MemoryLease& operator=(MemoryLease&& other) noexcept;
    ~MemoryLease();
    bool live() const { return handle_.has_value(); }
    const LeaseKey& key() const { return key_; }
    // Lets go of the lease without releasing it: its record stays in the ledger.
    void detach() { handle_.reset(); }

private:
    friend MemoryLease register_memory_lease(const MemoryLeaseLedgerHandle&, ResourceIdentity, ExecutionSlot);
    friend void settle_memory_lease(const MemoryLease&, ExecutionSlot);
    friend void release_memory_lease(MemoryLease&);
    LeaseKey key_;
    ExecutionSlot job_token_;
    std::optional<LabelHash> stamp_;
    std::optional<MemoryLeaseLedgerHandle> handle_;
};

// An owner's hold on a lease, possibly of another owner number.
class LeaseAttachment {
public:
    LeaseAttachment() = default;
    LeaseAttachment(LeaseAttachment&& other) noexcept;
    LeaseAttachment& operator=(LeaseAttachment&& other) noexcept;
    ~LeaseAttachment();
    bool live() const { return handle_.has_value(); }
    const LeaseKey& key() const { return attachment_; }
    const LeaseKey& lease_key() const { return lease_; }
    // Lets go of the attachment without releasing it: its record stays in the ledger.
    void detach() { handle_.reset(); }

private:
    friend std::optional<LeaseAttachment> transfer_memory_lease(const MemoryLeaseLedgerHandle&, LeaseKey, AttachmentDetail&);
    friend void set_attachment_outcome(const LeaseAttachment&, uint8_t);
    friend void update_attachment_phase(const LeaseAttachment&, memory_admission::ExecutionPhaseRecord);
    friend void update_attachment_row(const LeaseAttachment&, MemoryDomainRow);
    friend void release_lease_attachment(LeaseAttachment&);
    ExecutionSlot job_token_;
    std::optional<LabelHash> stamp_;
    std::optional<MemoryLeaseLedgerHandle> handle_;
    LeaseKey lease_, attachment_;
};

MemoryLease register_memory_lease(const MemoryLeaseLedgerHandle& handle, ResourceIdentity identity, ExecutionSlot job_token);
void settle_memory_lease(const MemoryLease& lease, ExecutionSlot job_token);
// Attaches the lease to the handle's owner; the detail receives the lease's lane-device record.
std::optional<LeaseAttachment> transfer_memory_lease(const MemoryLeaseLedgerHandle& handle, LeaseKey lease,
                                                     AttachmentDetail& detail);
void release_memory_lease(MemoryLease& lease);
void set_attachment_outcome(const LeaseAttachment& attachment, uint8_t outcome);
// Replaces the record's phase; the record keeps the placement it holds. No event is written.
void update_attachment_phase(const LeaseAttachment& attachment, memory_admission::ExecutionPhaseRecord phase);
// Replaces the record's memory-domain row. No event is written.
void update_attachment_row(const LeaseAttachment& attachment, MemoryDomainRow row);
void release_lease_attachment(LeaseAttachment& attachment);
// The handle when it records into an open ledger, else none.
std::optional<MemoryLeaseLedgerHandle> recording_ledger_handle(std::optional<MemoryLeaseLedgerHandle> handle);
// Empties the journal of a recording, open ledger and forgets its losses: a traced candidate
// attempt's journal starts with the attempt.
void reset_lease_journal(const MemoryLeaseLedgerHandle& handle);

}  // namespace vestral::execution
