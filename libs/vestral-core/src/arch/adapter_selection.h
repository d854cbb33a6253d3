#pragma once
// Choosing the one builtin architecture whose identity matches a pack's metadata, and the
// registry's summary view of a descriptor.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "arch/architecture_descriptor.h"

namespace vestral::arch {

using PackMetadata = std::map<std::string, std::string, std::less<>>;

struct RuntimeAdapterSelectionError {
    enum class Kind : uint8_t { InvalidMetadata, UnsupportedPackageVersion, UnknownFamily, NoMatchingAdapter, Ambiguous };
    Kind kind;
    std::string debug;  // derived debug form, such as `InvalidMetadata(MissingKey("vestral.model.family"))`
};

std::expected<BuiltinArchitectureDescriptor, RuntimeAdapterSelectionError> check_pack_metadata_keys(
    std::span<const BuiltinArchitectureDescriptor> table, const PackMetadata& metadata);

// "runtime adapter selection failed: {debug form}"
std::string adapter_selection_failure_text(const RuntimeAdapterSelectionError& error);

struct BuiltinArchitectureSummary {
    PhraseBiasSupport phrase_bias;
    LanguagePolicy language_policy;
    std::array<uint8_t, 8> capability_flags{};
    std::string_view adapter_id;
    std::string_view model_family;
    std::string_view model_architecture;  // the table's own string
    std::string_view audio_frontend_id;
    std::string_view tokenizer_id;
    std::string_view decode_policy_id;
    std::array<uint8_t, 5> executor_capability_bytes{};
};

// Only identifiers a successful selection produced reach this; any other is a broken invariant
// ("builtin architecture '{}' must be registered").
BuiltinArchitectureSummary architecture_summary(std::span<const BuiltinArchitectureDescriptor> table,
                                                std::string_view architecture_id);

}  // namespace vestral::arch
