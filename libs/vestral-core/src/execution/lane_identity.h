#pragma once
// The lane part of a resource identity: the calling thread's device lane with its device hashed
// under the handle's receipt key.
#include <optional>

#include "execution/memory_lease_ledger.h"
#include "execution/resource_identity.h"

namespace vestral::execution {

// Absent when the thread has no device lane or the device cannot be hashed.
LaneDeviceRecord current_lane_device_record(const std::optional<MemoryLeaseLedgerHandle>& handle);

}  // namespace vestral::execution
