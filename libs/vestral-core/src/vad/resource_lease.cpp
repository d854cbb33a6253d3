/*
 * Registers a Stream-VAD resource held in system memory with the thread's current lease ledger,
 * under hashed labels, and returns the lease that stands for the entry.
 */
#include "vad/resource_lease.h"

#include <utility>

#include "execution/native_execution_scope.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::vad {

std::optional<execution::MemoryLease> realtime_vad_resource_identity(std::string_view component,
                                                                     std::optional<std::string_view> content,
                                                                     std::optional<std::string_view> source) {
    auto handle = execution::recording_ledger_handle(execution::current_lease_ledger_handle());
    if (!handle) return std::nullopt;
    auto component_hash = execution::hash_receipt_label(handle, "component", component);
    // The component is required, so without its hash there is no lease at all. A missing hash for
    // content or source only leaves that part of the identity empty.
    if (!component_hash) return std::nullopt;
    execution::ResourceIdentity identity;
    identity.component = *component_hash;
    identity.lane_device = execution::SystemMemoryLane{};
    if (content) identity.content = execution::hash_receipt_label(handle, "content", *content);
    if (source) identity.source = execution::hash_receipt_label(handle, "source", *source);
    return execution::register_memory_lease(*handle, std::move(identity), execution::current_job_token_slot());
}

}  // namespace vestral::vad
