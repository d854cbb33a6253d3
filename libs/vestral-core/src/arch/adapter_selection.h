#pragma once
// Choosing the one builtin architecture whose identity matches a pack's metadata, and the
// adapter route of a selected architecture.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "arch/architecture_descriptor.h"
#include "arch/required_pack_metadata.h"

namespace vestral::arch {

struct RuntimeAdapterSelectionError {
    enum class Kind : uint8_t { InvalidMetadata, UnsupportedPackageVersion, UnknownFamily, NoMatchingAdapter, Ambiguous };
    Kind kind;
    std::string debug;  // derived debug form, such as `InvalidMetadata(MissingKey("vestral.model.family"))`
};

std::expected<BuiltinArchitectureDescriptor, RuntimeAdapterSelectionError> check_pack_metadata_keys(
    std::span<const BuiltinArchitectureDescriptor> table, const PackMetadata& metadata);

// "runtime adapter selection failed: {debug form}"
std::string adapter_selection_failure_text(const RuntimeAdapterSelectionError& error);

// Only identifiers a successful selection produced reach this; any other is a broken invariant
// ("builtin architecture '{}' must be registered").
AdapterRoute adapter_route_for(std::span<const BuiltinArchitectureDescriptor> table, std::string_view architecture_id);

}  // namespace vestral::arch
