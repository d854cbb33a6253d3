#pragma once
// A device as the graph layer resolved it, and the forms it takes as a thread's graph backend
// choice and as the device of a lane key.
#include <cstdint>
#include <optional>
#include <string>

#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/execution_lane_key.h"

namespace vestral::execution {

enum class RouteKind : uint8_t { Cpu = 0, Accelerated = 1 };

// An exactly addressable route carries its physical key, any other the reason it is not.
struct ResolvedExecutionRoute {
    std::string stable_id;
    std::optional<std::string> physical_key;
    std::string not_addressable_reason;
    uint64_t registry_ordinal = 0;
    RouteKind kind = RouteKind::Cpu;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
    bool operator==(const ResolvedExecutionRoute&) const = default;
};

ResolvedExecutionRoute cpu_execution_route();

// The route a thread's exact pin names, and the pin a route becomes as a graph backend choice.
ResolvedExecutionRoute route_of_pin(const ggml_runtime::ExactDevicePin& pin);
ggml_runtime::ExactDevicePin pin_of_route(const ResolvedExecutionRoute& route);

// The lane key's device: the route's cache key (stable id, physical key, provider) and the route.
ResolvedDeviceKey device_key_of_route(const ResolvedExecutionRoute& route);

}  // namespace vestral::execution
