// Binding a reservation to the owner of its bytes: the owner is registered in the lease ledger and
// every child moves onto a record under it that carries the child's phase record.
#include <map>

#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/execution_scope_reads.h"

namespace vestral::memory_admission {

namespace {

// Later entries of a domain win.
std::map<MemoryDomain, ExecutionPhaseRecord> index_phases(std::vector<PhaseEntry> phases) {
    std::map<MemoryDomain, ExecutionPhaseRecord> by_domain;
    for (auto& entry : phases) by_domain.insert_or_assign(entry.domain, std::move(entry.record));
    return by_domain;
}

}  // namespace

void bind_owner_reservations(ExecutionMemoryReservation& reservation, const execution::MemoryLeaseLedgerHandle& handle,
                             const execution::ResourceIdentity& identity, std::vector<PhaseEntry> phases) {
    if (!execution::recording_ledger_handle(handle) || reservation.children_.empty()) return;
    const MemoryPlacement placement = reservation.children_.front().placement;
    for (const auto& child : reservation.children_) {
        if (child.placement != placement) return;
    }
    auto by_domain = index_phases(std::move(phases));
    execution::MemoryLease owner = execution::register_memory_lease(handle, identity, execution::current_job_token_slot());
    if (!owner.live()) return;
    for (auto& child : reservation.children_) {
        auto entry = by_domain.find(child.domain);
        if (entry == by_domain.end()) continue;
        ExecutionPhaseRecord record = std::move(entry->second);
        by_domain.erase(entry);
        record.placement = child.placement;
        execution::AttachmentDetail detail{.phase = record};
        auto lease = execution::transfer_memory_lease(handle, owner.key(), detail);
        child.domain_lease = std::move(lease);  // a lease held before is released here
        child.phase = child.domain_lease ? std::optional(std::move(record)) : std::nullopt;
    }
    reservation.owner_lease_ = std::move(owner);
}

void publish_reservation_phases(ExecutionMemoryReservation& reservation, std::vector<PhaseEntry> phases) {
    auto by_domain = index_phases(std::move(phases));
    for (auto& child : reservation.children_) {
        auto entry = by_domain.find(child.domain);
        if (entry == by_domain.end() || !child.domain_lease) continue;
        ExecutionPhaseRecord record = std::move(entry->second);
        by_domain.erase(entry);
        record.placement = child.placement;
        execution::update_attachment_phase(*child.domain_lease, record);
        child.phase = std::move(record);
    }
}

}  // namespace vestral::memory_admission
