#pragma once
// The executor of the architectures run through the composed native-graph-lowering runtime:
// it forwards each operation to the member of the route's or request's architecture.
#include <memory>
#include <string>

#include "registry/executor_interface.h"
#include "registry/route_table.h"

namespace vestral::registry {

inline constexpr std::string_view kComposedExecutorId = "vestral-ggml-composed-executor-v1";

std::shared_ptr<BuiltinExecutor> make_composed_executor(RouteMap<std::shared_ptr<BuiltinExecutor>> members);

}  // namespace vestral::registry
