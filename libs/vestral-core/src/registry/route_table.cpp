/*
 * Looks up a route's executor, streaming executor or partial granularity through one shared helper
 * that tries the adapter id, then the capability key. The lookups only read the table.
 */
#include "registry/route_table.h"

namespace vestral::registry {

namespace {

// Returns a pointer into the map, valid while the table keeps that entry, or null when both maps
// miss. An adapter entry wins even when its value is a null pointer; the capability map is then
// not consulted.
template <class Value>
const Value* find_route(const RouteMap<Value>& by_adapter, const RouteMap<Value>& by_capability, const AdapterRoute& route) {
    if (auto it = by_adapter.find(route.adapter_id); it != by_adapter.end()) return &it->second;
    if (auto it = by_capability.find(capability_key(route)); it != by_capability.end()) return &it->second;
    return nullptr;
}

}  // namespace

std::string_view capability_key(const AdapterRoute& route) {
    return route.native_graph_lowering ? kNativeGraphLoweringCapability : kDedicatedRuntimeCapability;
}

const ExecutorRoute* find_executor_route(const RouteTable& table, const AdapterRoute& route) {
    return find_route(table.adapter_executors, table.capability_executors, route);
}

std::shared_ptr<BuiltinStreamingExecutor> find_streaming_executor(const RouteTable& table, const AdapterRoute& route) {
    const auto* found = find_route(table.adapter_streaming, table.capability_streaming, route);
    // Copies the shared pointer, so the caller shares ownership; a stored null looks the same as
    // no entry.
    return found ? *found : nullptr;
}

bool has_streaming_executor(const RouteTable& table, const AdapterRoute& route) { return find_streaming_executor(table, route) != nullptr; }

std::optional<arch::PartialGranularity> partial_granularity(const RouteTable& table, const AdapterRoute& route) {
    const auto* granularity = find_route(table.adapter_granularity, table.capability_granularity, route);
    if (!granularity) return std::nullopt;
    return *granularity;
}

}  // namespace vestral::registry
