#pragma once
// The device lane a job runs on, as the execution device selection resolves it.
#include <cstdint>
#include <optional>
#include <string>

namespace vestral::execution {

enum class LanePlacement : uint8_t { CpuOnly = 0, FullDevice = 1, Hybrid = 2 };
inline constexpr uint8_t kNoLanePlacement = 3;

struct DeviceRoute {
    std::string text;
    std::optional<std::string> detail;
    uint8_t route_kind = 0;  // provider of the route (BackendProvider); 0 is the CPU route
    bool operator==(const DeviceRoute&) const = default;
};

struct ResolvedRoute {
    std::string device;
    std::optional<std::string> second;
    uint8_t flag = 0;      // bit 0: an accelerated (GPU-class) device
    uint8_t provider = 6;  // BackendProvider
    uint64_t registry_ordinal = 0;  // the device's place in the graph layer's device list
    // The ordinal says where the device was listed, not which device it is: lane keys of one
    // device stay equal whichever list placed them.
    bool operator==(const ResolvedRoute& other) const {
        return device == other.device && second == other.second && flag == other.flag && provider == other.provider;
    }
};

struct ResolvedDeviceKey {
    DeviceRoute route;
    std::optional<ResolvedRoute> resolved_route;
    bool operator==(const ResolvedDeviceKey&) const = default;
};

struct ExecutionLaneKey {
    ResolvedDeviceKey device;
    uint8_t placement = 0;  // LanePlacement
    uint8_t backend = 0;    // LaneBackend
    bool operator==(const ExecutionLaneKey&) const = default;
};

}  // namespace vestral::execution
