#pragma once
// The lane part of a resource identity: a device lane with its device hashed under the handle's
// receipt key.
#include <optional>

#include "ggml_runtime/backend_provider.h"
#include "memory_admission/execution_lane_key.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/resource_identity.h"

namespace vestral::execution {

// The lane key's placement, backend and device provider; absent when the device cannot be hashed.
LaneDeviceRecord lane_device_record(const std::optional<MemoryLeaseLedgerHandle>& handle, const ExecutionLaneKey& lane);

// The calling thread's device lane; absent without one.
LaneDeviceRecord current_lane_device_record(const std::optional<MemoryLeaseLedgerHandle>& handle);

// The device lane a stage of this provider runs on, as the thread's device selection picks it.
// Absent when not wanted, or when the thread's scope holds no recording ledger handle.
LaneDeviceRecord lane_device_identity(ggml_runtime::BackendProvider provider, bool wanted);

}  // namespace vestral::execution
