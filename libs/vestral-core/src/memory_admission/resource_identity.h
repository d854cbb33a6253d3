#pragma once
// The identity under which a native resource is registered in the lease ledger: keyed 16-byte
// label hashes, comparable within one services instance and meaningless outside it.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace vestral::execution {

using LabelHash = std::array<uint8_t, 16>;

// The device lane a resource lives on.
struct DeviceLaneRecord {
    uint8_t placement = 0;  // LanePlacement
    uint8_t backend = 0;    // LaneBackend
    uint8_t provider = 0;   // BackendProvider
    LabelHash device{};     // hash of ("lane-device", the device's stable id)
    bool operator==(const DeviceLaneRecord&) const = default;
};
struct SystemMemoryLane {
    bool operator==(const SystemMemoryLane&) const = default;
};
// Absent (monostate), a device lane, or system memory.
using LaneDeviceRecord = std::variant<std::monostate, DeviceLaneRecord, SystemMemoryLane>;

struct ResourceIdentity {
    std::optional<LabelHash> source;
    LabelHash component{};
    LaneDeviceRecord lane_device;
    std::optional<LabelHash> content;
    bool operator==(const ResourceIdentity&) const = default;
};

}  // namespace vestral::execution
