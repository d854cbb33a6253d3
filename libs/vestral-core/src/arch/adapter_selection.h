#pragma once
// Choosing the one builtin architecture whose identity matches a pack's metadata, and the
// adapter route of a selected architecture.
#include <cstdint>
#include <expected>
#include <optional>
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

// The identity a pack declares in its metadata, as stored (not trimmed, not case-folded).
struct PackAdapterIdentity {
    std::string_view package_version;
    std::string_view model_family;
    std::string_view model_architecture;
    std::string_view audio_frontend_id;
    std::string_view decode_policy_id;
    std::optional<std::string_view> tokenizer_id;
};

// True when the descriptor is the pack's runtime adapter: package version "1" and every declared
// identifier equal byte for byte (the tokenizer only when the pack declares one).
bool adapter_matches_pack_identity(const BuiltinArchitectureDescriptor& descriptor, const PackAdapterIdentity& identity);

std::expected<BuiltinArchitectureDescriptor, RuntimeAdapterSelectionError> check_pack_metadata_keys(
    std::span<const BuiltinArchitectureDescriptor> table, const PackMetadata& metadata);

// "runtime adapter selection failed: {debug form}"
std::string adapter_selection_failure_text(const RuntimeAdapterSelectionError& error);

// Only identifiers a successful selection produced reach this; any other is a broken invariant
// ("builtin architecture '{}' must be registered").
AdapterRoute adapter_route_for(std::span<const BuiltinArchitectureDescriptor> table, std::string_view architecture_id);

}  // namespace vestral::arch
