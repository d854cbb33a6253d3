#pragma once
// The runtime receipt's description of one runtime resource, from its names: keyed digests of the
// component, and of the content and source texts when given, with the caller's lane device.
#include <optional>
#include <string_view>

#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/resource_identity.h"

namespace vestral::realtime {

// None when the receipt produces no digests (receipts are not enabled for the request).
std::optional<execution::ResourceIdentity> receipt_component_record(
    const std::optional<execution::MemoryLeaseLedgerHandle>& receipt, std::string_view component,
    std::optional<std::string_view> content, std::optional<std::string_view> source,
    const execution::LaneDeviceRecord& lane_device);

}  // namespace vestral::realtime
