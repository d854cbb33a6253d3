/*
 * Converts a resolved device between its route, its thread pin and its lane key form. The CPU
 * route has no physical key, since the CPU is chosen by a coarse target.
 */
#include "execution/execution_route.h"

namespace vestral::execution {

using ggml_runtime::BackendProvider;

ResolvedExecutionRoute cpu_execution_route() {
    return {"CPU", std::nullopt, "CPU is selected by the coarse cpu target, not by Exact device pin", 0, RouteKind::Cpu,
            BackendProvider::Cpu};
}

ResolvedExecutionRoute route_of_pin(const ggml_runtime::ExactDevicePin& pin) {
    ResolvedExecutionRoute route{pin.stable_id, pin.physical_key, {}, pin.device_index,
                                 pin.provider == BackendProvider::Cpu ? RouteKind::Cpu : RouteKind::Accelerated,
                                 pin.provider};
    // Keeps the rule that a route without a physical key states why.
    if (!route.physical_key) route.not_addressable_reason = "exact device pin carries no physical key";
    return route;
}

// The not-addressable reason has no place in a pin and is dropped.
ggml_runtime::ExactDevicePin pin_of_route(const ResolvedExecutionRoute& route) {
    return {route.stable_id, route.physical_key, route.registry_ordinal, route.kind == RouteKind::Accelerated, route.provider};
}

ResolvedDeviceKey device_key_of_route(const ResolvedExecutionRoute& route) {
    const auto provider = static_cast<uint8_t>(route.provider);
    const uint8_t accelerated = route.kind == RouteKind::Accelerated ? 1 : 0;
    // Identity is stored twice: the short form for cache lookups, the full one with ordinal and
    // accelerated flag.
    return {DeviceRoute{route.stable_id, route.physical_key, provider},
            ResolvedRoute{route.stable_id, route.physical_key, accelerated, provider, route.registry_ordinal}};
}

}  // namespace vestral::execution
