/*
 * Derives the hashed identity that names an actor in memory receipts, from its owner's name and
 * the key its caller feeds in. Everything hangs on the current scope's lease ledger, whose handle
 * goes into each label hash.
 */
#include "actors/pinned_actor_identity.h"

#include <string>

#include "execution/native_execution_scope.h"
#include "memory_admission/lane_identity.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::actors {

std::optional<execution::ResourceIdentity> pinned_actor_receipt_identity(
    std::string_view owner_name, const std::function<void(execution::KeyStream&)>& feed_key) {
    auto handle = execution::current_lease_ledger_handle();
    // Without a ledger feed_key is not used at all.
    if (!handle) return std::nullopt;
    const std::string content = execution::content_id(feed_key);
    const execution::LaneDeviceRecord lane = execution::current_lane_device_record(handle);
    auto component = execution::hash_receipt_label(handle, "component", kPinnedActorComponent);
    // Only the component is required; the content and source hashes are stored as they come.
    if (!component) return std::nullopt;
    execution::ResourceIdentity identity;
    identity.component = *component;
    identity.content = execution::hash_receipt_label(handle, "content", content);
    identity.source = execution::hash_receipt_label(handle, "source", owner_name);
    identity.lane_device = lane;
    return identity;
}

}  // namespace vestral::actors
