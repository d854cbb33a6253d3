/*
 * Renders the two wiring error types as text by visiting their variants with function objects that
 * have one overload per alternative. Family errors name the family, while wiring errors name the
 * architecture or pass on a nested failure's text. Neither visitor has a catch-all overload, so a
 * new alternative generally needs its own text here before std::visit compiles.
 */
#include "registry/wiring_errors.h"

#include <fmt/format.h>

namespace vestral::registry {

namespace {

// Holds no data, so a temporary is enough for each visit. The strings returned own their text and
// stay valid after the error is gone.
struct FamilyDisplay {
    using E = NativeFamilyWiringError;
    std::string operator()(const E::EmptyCatalogFamilyId& e) const {
        return fmt::format("native family '{}' has empty catalog_family_id", e.family);
    }
    std::string operator()(const E::EmptyRuntimeTensorContractId& e) const {
        return fmt::format("native family '{}' has empty runtime_tensor_contract_id", e.family);
    }
    // check_decode_policy builds this error with the driver that the policy kind calls for,
    // followed by the descriptor's shared_driver_kind. Both have the same type, so swapping them
    // would compile and reverse the message.
    std::string operator()(const E::SharedDecodeDriverMismatch& e) const {
        return fmt::format("native family '{}' embeds shared decode policy '{}' as {} but the component executes as {}",
                           e.family, e.policy, arch::shared_decode_driver_name(e.declared),
                           arch::shared_decode_driver_name(e.actual));
    }
    std::string operator()(const E::DedicatedPolicyOnSharedDriver& e) const {
        return fmt::format("native family '{}' declares Dedicated decode but policy '{}' is still registered on the shared driver",
                           e.family, e.policy);
    }
    std::string operator()(const E::MissingCtcBlankTokenId& e) const {
        return fmt::format("native family '{}' CTC shared decode policy '{}' is missing ctc_blank_token_id", e.family,
                           e.policy);
    }
    std::string operator()(const E::CoreImportSymbolNotLinked& e) const {
        return fmt::format("native family '{}' core pack-import symbol '{}' is not force-linked", e.family, e.symbol);
    }
    std::string operator()(const E::EmptyExternalToolingPath& e) const {
        return fmt::format("native family '{}' external pack-import tooling path is empty", e.family);
    }
    std::string operator()(const E::EmptyReferenceDumperPath& e) const {
        return fmt::format("native family '{}' reference dumper path is empty", e.family);
    }
};

// Two of the alternatives are complete error types of their own and not structs nested in E, which
// is why their overloads delegate to other formatters.
struct WiringDisplay {
    using E = BuiltinWiringError;
    std::string operator()(const BuiltinInventoryError& e) const {
        return "builtin executor materialization failed: " + e.to_string();
    }
    std::string operator()(const E::MissingMaterializedExecutor& e) const {
        return fmt::format("builtin execution dispatch is missing a materialized executor for architecture '{}'",
                           e.architecture);
    }
    // Raised in two places: when the registry has no streaming executor for the architecture, and
    // when the finished table finds none for the descriptor's route. The text is the same for
    // both.
    std::string operator()(const E::MissingStreamingExecutor& e) const {
        return fmt::format(
            "builtin streaming dispatch is missing a streaming executor for ASR architecture '{}' (every registered "
            "family must declare one so realtime cadence stays descriptor-driven)",
            e.architecture);
    }
    // The expected value is the descriptor's and the actual one is what the table lookup returned.
    std::string operator()(const E::PartialGranularityMismatch& e) const {
        return fmt::format(
            "builtin streaming dispatch partial granularity disagrees with the architecture descriptor for '{}': "
            "expected {}, actual {}",
            e.architecture, arch::partial_granularity_name(e.expected), arch::partial_granularity_name(e.actual));
    }
    std::string operator()(const E::MissingPartialGranularity& e) const {
        return fmt::format(
            "builtin streaming dispatch is missing partial granularity derived from the architecture descriptor for '{}'",
            e.architecture);
    }
    // The message was already formatted from the family error in checked_executors, so only the
    // prefix is added.
    std::string operator()(const E::NativeFamilyWiringFailed& e) const {
        return "native family runtime wiring validation failed: " + e.message;
    }
    // Passed through without a prefix, unlike the two other nested failures.
    std::string operator()(const arch::BuiltinInventoryValidationError& e) const {
        return arch::inventory_validation_failure_text(e);
    }
};

}  // namespace

std::string NativeFamilyWiringError::to_string() const { return std::visit(FamilyDisplay{}, kind); }
std::string BuiltinWiringError::to_string() const { return std::visit(WiringDisplay{}, kind); }

}  // namespace vestral::registry
