#pragma once
// Account arithmetic shared by the ledger's operations; every call holds the accounts lock.
// Shortfalls are clamped and mark the account inconsistent instead of failing.
#include <cstdint>

#include "memory_admission/execution_memory_ledger.h"

namespace vestral::memory_admission {

void release_exclusive_gate(DomainAccount& account, const ReservationChild& child);
void remove_pending_child(DomainAccount& account, const ReservationChild& child);
void remove_committed_child(DomainAccount& account, const ReservationChild& child);
// Adds bytes to one tally of the child's scope and its placement (both or neither).
void add_scoped(DomainAccount& account, const ReservationChild& child, uint64_t bytes,
                uint64_t ScopeAccount::*scope_field, uint64_t PlacementSums::*placement_field);
bool pending_child_is_covered(const DomainAccount& account, const ReservationChild& child);

}  // namespace vestral::memory_admission
