#pragma once
// The offline and streaming route tables: executors, streaming executors and partial
// granularity, each by adapter id and by capability key. Built once, then only read.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "arch/architecture_ids.h"
#include "registry/executor_interface.h"

namespace vestral::registry {

inline constexpr std::string_view kNativeGraphLoweringCapability = "native-graph-lowering-v1";
inline constexpr std::string_view kDedicatedRuntimeCapability = "dedicated-runtime-executor-v1";

// Which operation a routed request calls, counted from `decoder_state_planner`.
inline constexpr uint64_t kPlanDecoderStateSelector = 1;

struct ExecutorRoute {
    uint64_t operation_selector = kPlanDecoderStateSelector;
    std::shared_ptr<BuiltinExecutor> executor;
};

template <class Value>
using RouteMap = std::map<std::string, Value, std::less<>>;

struct RouteTable {
    RouteMap<ExecutorRoute> adapter_executors;
    RouteMap<ExecutorRoute> capability_executors;
    RouteMap<std::shared_ptr<BuiltinStreamingExecutor>> adapter_streaming;
    RouteMap<std::shared_ptr<BuiltinStreamingExecutor>> capability_streaming;
    RouteMap<arch::PartialGranularity> adapter_granularity;
    RouteMap<arch::PartialGranularity> capability_granularity;
};

std::string_view capability_key(const AdapterRoute& route);

// By adapter id first, then by the route's capability key.
const ExecutorRoute* find_executor_route(const RouteTable& table, const AdapterRoute& route);
std::shared_ptr<BuiltinStreamingExecutor> find_streaming_executor(const RouteTable& table, const AdapterRoute& route);
bool has_streaming_executor(const RouteTable& table, const AdapterRoute& route);
std::optional<arch::PartialGranularity> partial_granularity(const RouteTable& table, const AdapterRoute& route);

}  // namespace vestral::registry
