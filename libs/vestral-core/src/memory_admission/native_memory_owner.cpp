/*
 * Gives a reservation an owner identity for the thread's device lane and hands it on for binding.
 * The identity joins labels hashed under the ledger handle with the lane record;
 * bind_owner_reservations then registers the owner and moves the children under it.
 */
#include "memory_admission/native_memory_owner.h"

#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/lane_identity.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::memory_admission {

std::optional<execution::ResourceIdentity> native_memory_owner_resource_identity(const execution::MemoryLeaseLedgerHandle& handle,
                                                                                std::string_view source,
                                                                                execution::LaneDeviceRecord lane) {
    auto component = execution::hash_receipt_label(handle, "component", "native-memory-owner");
    if (!component) return std::nullopt;
    execution::ResourceIdentity identity;
    identity.component = *component;
    identity.source = execution::hash_receipt_label(handle, "source", source);
    identity.lane_device = std::move(lane);
    return identity;
}

void native_memory_owner_identity(ExecutionMemoryReservation& reservation) {
    if (!execution::current_device_lane_scope() || reservation.children().empty()) return;
    auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle());
    if (!handle) return;
    auto identity = native_memory_owner_resource_identity(*handle, reservation.children().front().resource_id,
                                                          execution::current_lane_device_record(handle));
    if (!identity) return;
    std::vector<PhaseEntry> phases;
    // Each child's domain needs an entry, because the binding passes over a child whose domain has
    // none. The empty record leaves both commitments unmeasured and carries no ledger view; the
    // binding fills in the placement from the child.
    for (const auto& child : reservation.children()) phases.push_back({child.domain, {}});
    bind_owner_reservations(reservation, *handle, *identity, std::move(phases));
}

}  // namespace vestral::memory_admission
