#pragma once
// Building the execution services object: the executor registry, the offline and streaming
// route tables checked from it, then the services core that carries them with the default
// placement resolver.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "execution/native_execution_scope.h"
#include "registry/wiring.h"

namespace vestral::registry {

struct ExecutionDispatchBuildError {
    std::string message;
    std::string_view scope;  // "executor-scope", "offline" or "streaming"
    // "could not build builtin {scope} execution dispatch: {message}"
    std::string to_string() const;
};

using SharedExecutionServices = std::shared_ptr<const execution::NativeExecutionServices>;

// A failed build draws no services number.
std::expected<SharedExecutionServices, ExecutionDispatchBuildError> build_native_execution_services(
    Inventory inventory = arch::builtin_inventory());

}  // namespace vestral::registry
