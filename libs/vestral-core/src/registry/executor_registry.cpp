/*
 * Folds the inventory's descriptors into one map of executor pairs and stops at the first repeated
 * id.
 */
#include "registry/executor_registry.h"

#include "registry/unavailable_family_executor.h"

namespace vestral::registry {

std::expected<ExecutorRegistry, BuiltinInventoryError> build_builtin_executor_registry(
    std::span<const arch::BuiltinArchitectureDescriptor> inventory) {
    ExecutorRegistry registry;
    for (const auto& d : inventory) {
        BuiltinExecutorPair pair = d.executor_factory ? d.executor_factory() : make_unavailable_family_executor(d);
        // try_emplace leaves an existing entry alone and reports false, so a second descriptor
        // with the same id ends the build and the half-filled registry is dropped.
        if (!registry.try_emplace(std::string(d.model_architecture), std::move(pair)).second) {
            return std::unexpected(
                BuiltinInventoryError{BuiltinInventoryError::DuplicateArchitecture{std::string(d.model_architecture)}});
        }
    }
    return registry;
}

}  // namespace vestral::registry
