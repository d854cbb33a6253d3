#include "memory_admission/native_memory_owner.h"

#include "execution/lane_identity.h"
#include "execution/native_execution_scope.h"
#include "execution/receipt_digest.h"

namespace vestral::memory_admission {

void native_memory_owner_identity(ExecutionMemoryReservation& reservation) {
    if (!execution::current_device_lane_scope() || reservation.children().empty()) return;
    auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle());
    if (!handle) return;
    auto component = execution::hash_receipt_label(handle, "component", "native-memory-owner");
    if (!component) return;
    execution::ResourceIdentity identity;
    identity.component = *component;
    identity.source = execution::hash_receipt_label(handle, "source", reservation.children().front().resource_id);
    identity.lane_device = execution::current_lane_device_record(handle);
    std::vector<PhaseEntry> phases;
    for (const auto& child : reservation.children()) phases.push_back({child.domain, {}});
    bind_owner_reservations(reservation, *handle, identity, std::move(phases));
}

}  // namespace vestral::memory_admission
