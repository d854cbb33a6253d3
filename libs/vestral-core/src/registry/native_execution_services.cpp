/*
 * Builds the shared execution services in a fixed order: executor registry, offline routes,
 * streaming routes, then the object that owns both tables. The first step that fails ends the
 * build, and its error text is returned with the name of that step, so a caller gets complete
 * services or none.
 */
#include "registry/native_execution_services.h"

#include <fmt/format.h>

#include <utility>

#include "registry/backend_placement.h"
#include "registry/executor_registry.h"

namespace vestral::registry {

std::string ExecutionDispatchBuildError::to_string() const {
    return fmt::format("could not build builtin {} execution dispatch: {}", scope, message);
}

std::expected<SharedExecutionServices, ExecutionDispatchBuildError> build_native_execution_services(Inventory inventory) {
    auto registry = build_builtin_executor_registry(inventory);
    // The scope is a view, so it must be given a literal or other lasting text; the message is an
    // owned copy.
    if (!registry) return std::unexpected(ExecutionDispatchBuildError{registry.error().to_string(), "executor-scope"});
    auto offline = check_pack_import_surface(*registry, inventory);
    if (!offline) return std::unexpected(ExecutionDispatchBuildError{offline.error().to_string(), "offline"});
    // Checked against the same registry and inventory as the offline table, so the two tables
    // describe one set of executors.
    auto streaming = check_streaming_dispatch_wiring(*registry, inventory);
    if (!streaming) return std::unexpected(ExecutionDispatchBuildError{streaming.error().to_string(), "streaming"});
    // The registry map goes with this frame: from here on the tables hold the executors.
    return std::make_shared<const execution::NativeExecutionServices>(
        execution::ExecutionDispatchTables{std::make_shared<const RouteTable>(std::move(*offline)),
                                           std::make_shared<const RouteTable>(std::move(*streaming))},
        default_backend_placement_resolver());
}

}  // namespace vestral::registry
