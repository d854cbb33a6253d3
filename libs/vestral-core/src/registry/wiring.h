#pragma once
// The wiring checks run when the execution services are built: the inventory against itself,
// against the decode-policy registry and the linked importers, the executors against their
// descriptors, and the two route tables built from them. The first failure ends a check and
// nothing partial survives.
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "arch/builtin_inventory.h"
#include "registry/executor_registry.h"
#include "registry/route_table.h"
#include "registry/wiring_errors.h"

namespace vestral::registry {

using Inventory = std::span<const arch::BuiltinArchitectureDescriptor>;
using MaterializedExecutors = RouteMap<std::shared_ptr<BuiltinExecutor>>;

// The symbols of the core importers, each anchor called so its importer is linked in. A
// repeated symbol is a defect of the table and stops the process.
std::set<std::string> collect_core_import_symbols(Inventory inventory = arch::builtin_inventory());

std::expected<void, NativeFamilyWiringError> validate_native_family_wiring(Inventory inventory,
                                                                           const std::set<std::string>& linked_symbols);
std::expected<void, NativeFamilyWiringError> validate_native_family_wiring(Inventory inventory = arch::builtin_inventory());

std::expected<MaterializedExecutors, BuiltinInventoryError> check_builtin_executor_contracts(
    const ExecutorRegistry& registry, Inventory inventory = arch::builtin_inventory());

// The offline table: dedicated executors by adapter id, the composed executor by capability.
std::expected<RouteTable, BuiltinWiringError> check_pack_import_surface(const ExecutorRegistry& registry,
                                                                        Inventory inventory = arch::builtin_inventory());

// The streaming table: every architecture's executors and granularity by adapter id.
std::expected<RouteTable, BuiltinWiringError> check_streaming_dispatch_wiring(
    const ExecutorRegistry& registry, Inventory inventory = arch::builtin_inventory());

// The footprint check the inventory validation runs: named, distinct components.
std::optional<std::string> check_resident_footprint(const arch::BuiltinArchitectureDescriptor& descriptor);

}  // namespace vestral::registry
