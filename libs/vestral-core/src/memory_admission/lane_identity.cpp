/*
 * Builds the device part of a resource identity from a lane key, taken either from the thread's
 * current scope or from its device selection, and yields an empty record whenever an input or the
 * digest is absent.
 */
#include "memory_admission/lane_identity.h"

#include <string_view>

#include "memory_admission/execution_scope_reads.h"
#include "memory_admission/receipt_digest.h"

namespace vestral::execution {

LaneDeviceRecord lane_device_record(const std::optional<MemoryLeaseLedgerHandle>& handle, const ExecutionLaneKey& lane) {
    const auto& resolved = lane.device.resolved_route;
    const std::string_view device = resolved ? std::string_view(resolved->device) : std::string_view(lane.device.route.text);
    auto digest = hash_receipt_label(handle, "lane-device", device);
    if (!digest) return {};
    // A lane without a resolved route hashes its route text instead and takes the provider a
    // default ResolvedRoute carries.
    return DeviceLaneRecord{lane.placement, lane.backend, resolved ? resolved->provider : ResolvedRoute{}.provider, *digest};
}

LaneDeviceRecord current_lane_device_record(const std::optional<MemoryLeaseLedgerHandle>& handle) {
    auto scope = current_device_lane_scope();
    if (!scope) return {};
    return lane_device_record(handle, *scope);
}

LaneDeviceRecord lane_device_identity(ggml_runtime::BackendProvider provider, bool wanted) {
    if (!wanted) return {};
    // Checked before the device selection, so a thread that records nothing never triggers one.
    auto handle = recording_ledger_handle(current_lease_ledger_handle());
    if (!handle) return {};
    return lane_device_record(handle, select_execution_device(lane_backend_of(provider)));
}

}  // namespace vestral::execution
