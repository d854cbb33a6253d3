#pragma once
// The memory-domain rows with which a native allocation owner, or a candidate activation's
// reservation, describes its domains to the lease ledger, and the move of an owner onto a fresh plan of the same ownership class.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "memory_admission/admission_transaction.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/native_allocation.h"

namespace vestral::memory_admission {

// One quoted footprint's confidence class in a domain: 0 and 1 exact, 2 provisional.
struct ClassEntry {
    MemoryDomain domain = MemoryDomain::system_memory();
    uint8_t class_byte = 0;
};
std::vector<ClassEntry> plan_class_entries(const AdmissionPlan& plan);

// The class of a domain over the entries that name it: 2 wins, then 3, then 1; none gives 2.
uint8_t combined_class_byte(const std::vector<ClassEntry>& entries, const MemoryDomain& domain);

// One row per claimed domain of the owner's plan, skipping domains without statistics or whose
// labels the handle cannot hash.
std::vector<execution::MemoryDomainRow> memory_domain_rows(const NativeAllocationOwner& owner,
                                                           const execution::MemoryLeaseLedgerHandle& handle);
// One reserved domain of a candidate activation: the resource it is held for, its own class byte
// and its two byte counts.
struct ReservationEntry {
    std::string resource_id;
    MemoryDomain domain = MemoryDomain::system_memory();
    uint8_t entry_byte = 0;
    uint64_t first_bytes = 0, second_bytes = 0;
};
// One row per entry whose labels the handle can hash, in entry order; such rows carry no
// statistics and no ledger reading.
std::vector<execution::MemoryDomainRow> reservation_domain_rows(const std::vector<ReservationEntry>& entries,
                                                                const std::vector<ClassEntry>& classes,
                                                                const execution::MemoryLeaseLedgerHandle& handle);

// Attaches the owner's rows to its lease, or refreshes the attachments it has.
void attach_owner_domain_rows(NativeAllocationOwner& owner, const execution::MemoryLeaseLedgerHandle& handle);

// The owner now reserving for the plan's claims; the plan's requests must be of the owner's
// ownership class. On failure the owner and the plan are dropped.
std::expected<NativeAllocationOwner, NativeMemoryAdmissionError> rebind_owner_plan(NativeAllocationOwner owner, AdmissionPlan plan);

}  // namespace vestral::memory_admission
