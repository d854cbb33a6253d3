/*
 * Turns the memory domains of an owner, or of a candidate's reservation entries, into ledger rows,
 * and keeps an owner's attachments in step with its rows. Both row builders start from the same
 * hashed skeleton and add byte counts and class bytes; the owner's rows also get statistics from
 * the plan and a reading from the reservation. A rebind therefore changes the reservation first,
 * then stores the new plan, and refreshes the rows last.
 */
#include "memory_admission/owner_domain_rows.h"

#include <algorithm>

#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::memory_admission {

namespace {

// The order of the arguments does not matter: 3 with 2 gives 2 either way, 1 with 3 gives 3, and 0
// comes out only when neither side is 1, 2 or 3.
uint8_t combine_classes(uint8_t a, uint8_t b) {
    if (a == 2 || b == 2) return 2;
    if (a == 3 || b == 3) return 3;
    return a == 1 || b == 1 ? 1 : 0;
}

execution::DomainRowStatistics row_statistics(const DomainObservation& o) {
    return {o.total_bytes, o.available_bytes, o.device_used_bytes, o.backend_owned_bytes, o.stats_generation, o.budget};
}

// The domain's hash and the row around it, before the byte counts, statistics and reading.
std::optional<execution::MemoryDomainRow> domain_row(const MemoryDomain& domain, std::string_view resource_kind,
                                                     const execution::MemoryLeaseLedgerHandle& handle) {
    const bool physical = !domain.is_system_memory();
    // The label name is hashed along with the text, so a device whose text happened to be
    // "system-memory" would still not be hashed from the same input as system memory.
    const auto label = physical ? execution::hash_receipt_label(handle, "domain-physical-device", domain.physical_device().text())
                                : execution::hash_receipt_label(handle, "domain-system-memory", "system-memory");
    if (!label) return std::nullopt;
    const auto kind = execution::hash_receipt_label(handle, "resource-kind", resource_kind);
    if (!kind) return std::nullopt;
    const std::optional<uint32_t> heap = physical ? std::optional<uint32_t>(domain.heap_index()) : std::nullopt;
    const execution::DomainReference on_domain{*label, physical, heap};
    execution::MemoryDomainRow row;
    if (physical) row.physical_device = domain.physical_device().text();
    // Together with physical_device this number is the key by which attach_owner_domain_rows finds
    // a domain again. System memory also uses 0, so only the device text tells it from heap 0 of a
    // device.
    row.device_number = physical ? domain.heap_index() : 0;
    row.references = {execution::DomainReference{*kind, physical, heap}, on_domain, on_domain};
    return row;
}

}  // namespace

std::vector<ClassEntry> plan_class_entries(const AdmissionPlan& plan) {
    std::vector<ClassEntry> entries;
    entries.reserve(plan.footprints.size());
    for (const auto& f : plan.footprints) entries.push_back({f.footprint.domain, f.claim_class});
    return entries;
}

uint8_t combined_class_byte(const std::vector<ClassEntry>& entries, const MemoryDomain& domain) {
    std::optional<uint8_t> combined;
    for (const auto& e : entries) {
        if (e.domain != domain) continue;
        // The first match is taken as it stands, and later ones are folded in: classes 1, 3, 0 run
        // 1, 3, 3. The optional keeps "no entry" apart from class 0, which would otherwise be
        // reported for a domain nobody quoted.
        combined = combined ? combine_classes(*combined, e.class_byte) : e.class_byte;
    }
    return combined.value_or(2);
}

std::vector<execution::MemoryDomainRow> memory_domain_rows(const NativeAllocationOwner& owner,
                                                           const execution::MemoryLeaseLedgerHandle& handle) {
    std::vector<execution::MemoryDomainRow> rows;
    rows.reserve(4);
    const auto classes = plan_class_entries(owner.plan);
    for (const DomainClaim& claim : owner.plan.domain_claims) {
        const MemoryDomain& domain = claim.domain;
        auto row = domain_row(domain, "native-memory-domain", handle);
        const auto statistics = owner.plan.observations.find(domain);
        // A domain skipped here also loses the attachment it had, since attach_owner_domain_rows
        // keeps only domains that appear in this list.
        if (!row || statistics == owner.plan.observations.end()) continue;
        const DomainMemorySnapshot reading = owner.reservation.domain_snapshot(domain);
        // The peak fills the first two counts: a claim with peak 100 and retained 60 gives {100,
        // 100, 60}.
        row->bytes = {claim.peak, claim.peak, claim.retained};
        row->class_byte = combined_class_byte(classes, domain);
        row->entry_byte = static_cast<uint8_t>(claim.provisional ? 1 : 0);
        row->statistics = row_statistics(statistics->second);
        row->gate = execution::DomainGateReading{reading.pending, reading.committed, reading.unreclaimable};
        rows.push_back(std::move(*row));
    }
    return rows;
}

std::vector<execution::MemoryDomainRow> reservation_domain_rows(const std::vector<ReservationEntry>& entries,
                                                                const std::vector<ClassEntry>& classes,
                                                                const execution::MemoryLeaseLedgerHandle& handle) {
    std::vector<execution::MemoryDomainRow> rows;
    for (const ReservationEntry& entry : entries) {
        auto row = domain_row(entry.domain, entry.resource_id, handle);
        if (!row) continue;
        row->bytes = {entry.first_bytes, entry.first_bytes, entry.second_bytes};
        // The class byte is combined over the whole domain, while the entry byte is the entry's
        // own. Two entries for one domain give two rows with the same class byte.
        row->class_byte = combined_class_byte(classes, entry.domain);
        row->entry_byte = entry.entry_byte;
        rows.push_back(std::move(*row));
    }
    return rows;
}

void attach_owner_domain_rows(NativeAllocationOwner& owner, const execution::MemoryLeaseLedgerHandle& handle) {
    // Without a live lease there is nothing to attach to, and the existing attachments stay
    // untouched.
    if (!owner.lease.live()) return;
    std::vector<DomainAttachment> kept;
    for (auto& row : memory_domain_rows(owner, handle)) {
        auto same = std::find_if(owner.domain_attachments.begin(), owner.domain_attachments.end(), [&](const DomainAttachment& a) {
            return a.physical_device == row.physical_device && a.device_number == row.device_number;
        });
        if (same != owner.domain_attachments.end()) {
            execution::update_attachment_row(same->attachment, row);
            kept.push_back(std::move(*same));
            // The moved-out entry must leave the list, or a later row with the same key could
            // match its empty shell. What remains in the list after the loop is what no row
            // claimed.
            owner.domain_attachments.erase(same);
            continue;
        }
        // The key is copied before the row is moved into the detail on the next line.
        DomainAttachment entry{row.physical_device, row.device_number, {}};
        execution::AttachmentDetail detail{.domain_row = std::move(row)};
        auto attachment = execution::transfer_memory_lease(handle, owner.lease.key(), detail);
        // A failed transfer drops only this row. Since nothing is kept for its domain, the next
        // call tries a new transfer.
        if (!attachment) continue;
        entry.attachment = std::move(*attachment);
        kept.push_back(std::move(entry));
    }
    // Rows of domains the owner no longer holds are released here.
    owner.domain_attachments = std::move(kept);
}

std::expected<NativeAllocationOwner, NativeMemoryAdmissionError> rebind_owner_plan(NativeAllocationOwner owner, AdmissionPlan plan) {
    // The owner was taken by value, so an early return from here on destroys it. Both ownership
    // classes are worked out and compared before the reservation is touched.
    auto held = plan_request_ownership(owner.plan);
    if (!held) return std::unexpected(transaction_error(held.error()));
    auto received = plan_request_ownership(plan);
    if (!received) return std::unexpected(transaction_error(received.error()));
    if (*held != *received) {
        return std::unexpected(transaction_error(
            {NativeMemoryTransactionError::Kind::OwnershipMismatch, 0, *held, *received}));
    }
    if (auto rebound = owner.reservation.rebind(plan.domain_claims); !rebound) {
        return std::unexpected(memory_error(std::move(rebound.error())));
    }
    // The plan is stored only after the reservation accepted its claims, and before the rows are
    // built, because memory_domain_rows reads owner.plan.
    owner.plan = std::move(plan);
    // With no recording ledger the attachments stay as they were and the rebind still succeeds.
    if (auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle())) {
        attach_owner_domain_rows(owner, *handle);
    }
    return owner;
}

}  // namespace vestral::memory_admission
