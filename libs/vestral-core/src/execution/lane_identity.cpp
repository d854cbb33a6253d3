/*
 * Builds the record of the thread's device lane, with the device's name replaced by a digest. No
 * lane or no digest yields an empty record.
 */
#include "execution/lane_identity.h"

#include <string_view>

#include "execution/native_execution_scope.h"
#include "execution/receipt_digest.h"

namespace vestral::execution {

LaneDeviceRecord current_lane_device_record(const std::optional<MemoryLeaseLedgerHandle>& handle) {
    auto scope = current_device_lane_scope();
    if (!scope) return {};
    const auto& resolved = scope->device.resolved_route;
    // Prefers the resolved route's device; the view borrows from `scope`, which must outlive the
    // hashing.
    const std::string_view device = resolved ? std::string_view(resolved->device) : std::string_view(scope->device.route.text);
    auto digest = hash_receipt_label(handle, "lane-device", device);
    if (!digest) return {};
    return DeviceLaneRecord{scope->placement, scope->backend, resolved ? resolved->provider : ResolvedRoute{}.provider, *digest};
}

}  // namespace vestral::execution
