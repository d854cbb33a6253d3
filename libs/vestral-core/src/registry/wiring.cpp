/*
 * Checks an inventory of architecture descriptors against the executor registry and builds the
 * offline and streaming route tables from it. Both builds start in checked_executors, which runs
 * inventory validation, symbol collection, family wiring and executor contracts in that order and
 * hands back executors keyed by architecture. The builds then rekey these by adapter id or by
 * capability. Failures travel back as values, except a duplicate import symbol, which trips an
 * assertion. No state is kept here between calls, and the tables share the registry's executors
 * through shared pointers.
 */
#include "registry/wiring.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "arch/debug_form.h"
#include "arch/inventory_validation.h"
#include "common/assert.h"
#include "decoding/decode_policy.h"
#include "registry/composed_executor.h"

namespace vestral::registry {

namespace {

using arch::DecodePolicy;
using arch::DecoderStateTopology;
using arch::SharedDecodeDriver;
using FamilyError = NativeFamilyWiringError;

// The std::unexpected returned here converts to an expected of whatever value type the caller
// declares, so one helper serves all the family checks.
std::unexpected<FamilyError> family_error(auto variant) { return std::unexpected(FamilyError{std::move(variant)}); }

// Tests that a policy's kind agrees with its driver field and with the decode-policy registry.
// Each shared kind accepts one driver, so SharedCtcGreedy combined with Seq2SeqGreedyV0 is
// refused. Dedicated is the reverse case: its id must not be found in the registry, or the family
// would claim its own decoding while the shared driver still knows the policy.
std::expected<void, FamilyError> check_decode_policy(const arch::BuiltinArchitectureDescriptor& d) {
    const DecodePolicy& policy = d.decode_policy;
    const auto family = d.model_family;
    switch (policy.kind) {
        case DecodePolicy::Kind::SharedSeq2SeqGreedy:
            if (policy.shared_driver_kind != SharedDecodeDriver::Seq2SeqGreedyV0) {
                return family_error(FamilyError::SharedDecodeDriverMismatch{family, policy.id, SharedDecodeDriver::Seq2SeqGreedyV0,
                                                                            policy.shared_driver_kind});
            }
            break;
        case DecodePolicy::Kind::SharedCtcGreedy:
            if (policy.shared_driver_kind != SharedDecodeDriver::CtcGreedyV0) {
                return family_error(FamilyError::SharedDecodeDriverMismatch{family, policy.id, SharedDecodeDriver::CtcGreedyV0,
                                                                            policy.shared_driver_kind});
            }
            if (!policy.ctc_blank_token_id) return family_error(FamilyError::MissingCtcBlankTokenId{family, policy.id});
            break;
        case DecodePolicy::Kind::Dedicated:
            if (decoding::lookup_decode_policy(policy.id)) {
                return family_error(FamilyError::DedicatedPolicyOnSharedDriver{family, policy.id});
            }
            break;
    }
    return {};
}

// The executor's actual decoder-state topology, from its planner's components.
DecoderStateTopology planner_topology(const std::optional<DecoderStatePlanner>& planner) {
    // No planner at all differs from a planner with an empty component list: the first gives None,
    // the second passes both size tests below and ends as family-defined.
    if (!planner) return DecoderStateTopology::None;
    const auto& components = planner->components;
    auto is_cross = [](const DecoderStateComponent& c) { return c.kind == DecoderStateKind::CrossAttentionKv; };
    const auto cross = std::count_if(components.begin(), components.end(), is_cross);
    // A lone component counts as causal self-attention unless it is cross-attention; a single
    // cross-attention component gives the family-defined topology.
    if (components.size() == 1) {
        return cross == 1 ? DecoderStateTopology::FamilyDefinedTokenScaledPersistent
                          : DecoderStateTopology::CausalSelfAttentionKv;
    }
    // Exactly one of the two must be cross-attention. Two components with 0 or 2 of that kind, or
    // a list of three or more, end in the family-defined case.
    if (components.size() == 2 && cross == 1) return DecoderStateTopology::EncoderDecoderSelfAndCrossAttentionKv;
    return DecoderStateTopology::FamilyDefinedTokenScaledPersistent;
}

// The variant may be a whole BuiltinInventoryError or an inventory validation error, so those
// nested failures keep their type until they are printed.
std::unexpected<BuiltinWiringError> wiring_error(auto variant) {
    return std::unexpected(BuiltinWiringError{std::move(variant)});
}

// The checks both table builds start with; on success, the materialized executors.
std::expected<MaterializedExecutors, BuiltinWiringError> checked_executors(const ExecutorRegistry& registry,
                                                                           Inventory inventory) {
    // The footprint check is passed in as a callback, because it is defined in this namespace and
    // not in arch.
    if (auto valid = arch::validate_builtin_architecture_inventory(inventory, check_resident_footprint); !valid) {
        return wiring_error(valid.error());
    }
    const auto linked = collect_core_import_symbols(inventory);
    if (auto wired = validate_native_family_wiring(inventory, linked); !wired) {
        // The family error becomes text at this point, since NativeFamilyWiringFailed carries a
        // message and not the error value.
        return wiring_error(BuiltinWiringError::NativeFamilyWiringFailed{wired.error().to_string()});
    }
    auto materialized = check_builtin_executor_contracts(registry, inventory);
    if (!materialized) return wiring_error(std::move(materialized.error()));
    return std::move(*materialized);
}

}  // namespace

std::set<std::string> collect_core_import_symbols(Inventory inventory) {
    std::set<std::string> symbols;
    for (const auto& d : inventory) {
        // External imports add no symbol, so the returned set can be smaller than the inventory.
        if (d.pack_import.kind != arch::PackImport::Kind::Core) continue;
        if (d.pack_import.anchor) d.pack_import.anchor();
        // The second member of the result is false when the symbol was already in the set, which
        // is what the assertion tests.
        const bool inserted = symbols.emplace(d.pack_import.symbol).second;
        const std::string text =
            fmt::format("duplicate core pack-import symbol '{}' in builtin architecture inventory", d.pack_import.symbol);
        VESTRAL_ASSERT(inserted, text.c_str());
    }
    return symbols;
}

// Walks the descriptors in inventory order and stops at the first failure, so with several bad
// families the earliest one is reported. Within a family the ids come first, then the decode
// policy, then the import, then the dumper path.
std::expected<void, NativeFamilyWiringError> validate_native_family_wiring(Inventory inventory,
                                                                           const std::set<std::string>& linked_symbols) {
    for (const auto& d : inventory) {
        const auto family = d.model_family;
        if (d.catalog_family_id.empty()) return family_error(FamilyError::EmptyCatalogFamilyId{family});
        if (d.runtime_tensor_contract_id.empty()) return family_error(FamilyError::EmptyRuntimeTensorContractId{family});
        if (auto policy = check_decode_policy(d); !policy) return policy;
        const auto& import = d.pack_import;
        if (import.kind == arch::PackImport::Kind::Core) {
            if (!linked_symbols.contains(std::string(import.symbol))) {
                return family_error(FamilyError::CoreImportSymbolNotLinked{family, import.symbol});
            }
        } else if (import.tooling_path.empty()) {
            return family_error(FamilyError::EmptyExternalToolingPath{family});
        }
        // An absent dumper path is accepted; one that is present but empty is refused.
        if (d.reference_dumper_path && d.reference_dumper_path->empty()) {
            return family_error(FamilyError::EmptyReferenceDumperPath{family});
        }
    }
    return {};
}

std::expected<void, NativeFamilyWiringError> validate_native_family_wiring(Inventory inventory) {
    return validate_native_family_wiring(inventory, collect_core_import_symbols(inventory));
}

// Asks each registered batch executor for its own answers and compares them with the descriptor.
// The id is tested before the planner is requested, so an executor registered under the wrong
// architecture is reported by id and not as a topology difference. The result is keyed by
// architecture and shares ownership of the executors with the registry.
std::expected<MaterializedExecutors, BuiltinInventoryError> check_builtin_executor_contracts(const ExecutorRegistry& registry,
                                                                                            Inventory inventory) {
    using E = BuiltinInventoryError;
    MaterializedExecutors materialized;
    for (const auto& d : inventory) {
        const std::string architecture(d.model_architecture);
        auto entry = registry.find(d.model_architecture);
        if (entry == registry.end()) {
            return std::unexpected(E{E::UnknownExecutorComponent{architecture, std::string(d.executor_id)}});
        }
        const auto& executor = entry->second.batch;
        if (executor->executor_id() != d.executor_id) {
            return std::unexpected(
                E{E::ExecutorComponentMismatch{architecture, std::string(d.executor_id), std::string(executor->executor_id())}});
        }
        // Two layers are unwrapped here: a failed call is refused as a contract failure, while a
        // successful call that holds no planner goes on and counts as topology None.
        auto planner = executor->decoder_state_planner(arch::adapter_route(d));
        if (!planner) return std::unexpected(E{E::DecoderStateContractFailed{architecture, planner.error().to_string()}});
        const auto actual = planner_topology(*planner);
        if (actual != d.decoder_state_topology) {
            return std::unexpected(E{E::DecoderStateTopologyMismatch{architecture, d.decoder_state_topology, actual}});
        }
        materialized.insert_or_assign(architecture, executor);
    }
    return materialized;
}

// Sends each descriptor down one of two ways, chosen by native_graph_lowering. With three
// descriptors under distinct adapter ids, two of them flagged, the table gets one adapter route
// and one capability route, whose composed executor holds the two flagged architectures.
std::expected<RouteTable, BuiltinWiringError> check_pack_import_surface(const ExecutorRegistry& registry, Inventory inventory) {
    auto materialized = checked_executors(registry, inventory);
    if (!materialized) return std::unexpected(std::move(materialized.error()));
    RouteTable table;
    MaterializedExecutors lowering;
    for (const auto& d : inventory) {
        // checked_executors has already stored an entry for every descriptor, so a miss would mean
        // that the two steps no longer agree on the key.
        auto executor = materialized->find(d.model_architecture);
        if (executor == materialized->end()) {
            return wiring_error(BuiltinWiringError::MissingMaterializedExecutor{std::string(d.model_architecture)});
        }
        if (d.native_graph_lowering) {
            lowering.insert_or_assign(executor->first, executor->second);
        } else {
            table.adapter_executors.insert_or_assign(std::string(d.adapter_id), ExecutorRoute{kPlanDecoderStateSelector, executor->second});
        }
    }
    // When no family is flagged, the capability gets no route at all, rather than a composed
    // executor with nothing to delegate to.
    if (!lowering.empty()) {
        table.capability_executors.insert_or_assign(std::string(kNativeGraphLoweringCapability),
                                                    ExecutorRoute{kPlanDecoderStateSelector, make_composed_executor(std::move(lowering))});
    }
    return table;
}

// Fills three maps under the same adapter id, then reads them back through the route lookups.
// Unlike the offline table, it ignores native_graph_lowering: each architecture is routed to its
// own executor and there is no composed one.
std::expected<RouteTable, BuiltinWiringError> check_streaming_dispatch_wiring(const ExecutorRegistry& registry,
                                                                              Inventory inventory) {
    auto materialized = checked_executors(registry, inventory);
    if (!materialized) return std::unexpected(std::move(materialized.error()));
    RouteTable table;
    for (const auto& d : inventory) {
        const std::string architecture(d.model_architecture);
        // The registry is consulted again because the materialized map keeps only the batch
        // executor of each pair.
        auto pair = registry.find(d.model_architecture);
        if (pair == registry.end() || !pair->second.streaming) {
            return wiring_error(BuiltinWiringError::MissingStreamingExecutor{architecture});
        }
        auto executor = materialized->find(d.model_architecture);
        if (executor == materialized->end()) return wiring_error(BuiltinWiringError::MissingMaterializedExecutor{architecture});
        const std::string adapter(d.adapter_id);
        table.adapter_executors.insert_or_assign(adapter, ExecutorRoute{kPlanDecoderStateSelector, executor->second});
        table.adapter_streaming.insert_or_assign(adapter, pair->second.streaming);
        table.adapter_granularity.insert_or_assign(adapter, d.partial_granularity);
    }
    // Needs the finished table, since a later descriptor with the same adapter id can replace what
    // an earlier one stored. It tests what the lookups return for a descriptor's route, not what
    // was written.
    for (const auto& d : inventory) {
        const auto route = arch::adapter_route(d);
        const std::string architecture(d.model_architecture);
        if (!has_streaming_executor(table, route)) return wiring_error(BuiltinWiringError::MissingStreamingExecutor{architecture});
        auto granularity = partial_granularity(table, route);
        if (!granularity) return wiring_error(BuiltinWiringError::MissingPartialGranularity{architecture});
        if (*granularity != d.partial_granularity) {
            return wiring_error(BuiltinWiringError::PartialGranularityMismatch{architecture, d.partial_granularity, *granularity});
        }
    }
    return table;
}

// Compares each name with those before it: for names a, b, a the third item (i = 2) matches at j =
// 0 and is reported as the duplicate. Versions play no part in that comparison, so one name with
// two versions is still refused. An empty footprint passes.
std::optional<std::string> check_resident_footprint(const arch::BuiltinArchitectureDescriptor& descriptor) {
    const auto& items = descriptor.resident_footprint;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].name.empty() || items[i].version.empty()) return "EmptyComponentName";
        for (size_t j = 0; j < i; ++j) {
            if (items[j].name == items[i].name) return "DuplicateComponent(" + arch::debug_quoted(items[i].name) + ")";
        }
    }
    return std::nullopt;
}

}  // namespace vestral::registry
