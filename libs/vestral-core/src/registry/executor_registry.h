#pragma once
// The executor registry: one executor pair per architecture, keyed by architecture id.
#include <expected>
#include <map>
#include <span>
#include <string>

#include "arch/builtin_inventory.h"
#include "registry/executor_interface.h"
#include "registry/inventory_errors.h"

namespace vestral::registry {

// Ordered bytewise, a prefix before its extensions.
using ExecutorRegistry = std::map<std::string, BuiltinExecutorPair, std::less<>>;

// Calls each descriptor's factory in index order; a descriptor without one gets the executor
// of a family that is not part of this build. Fails only on a repeated architecture id.
std::expected<ExecutorRegistry, BuiltinInventoryError> build_builtin_executor_registry(
    std::span<const arch::BuiltinArchitectureDescriptor> inventory = arch::builtin_inventory());

}  // namespace vestral::registry
