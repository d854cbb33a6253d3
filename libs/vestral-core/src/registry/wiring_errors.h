/*
 * Error values for two wiring checks, each a variant of small structs with one struct per cause,
 * so callers can branch on the kind or print it through to_string. The family errors hold string
 * views, while the built-in errors declared here own their strings.
 */
#pragma once
// Errors of the registry wiring checks and of the route-table builds.
#include <string>
#include <string_view>
#include <variant>

#include "arch/architecture_descriptor.h"
#include "arch/inventory_validation.h"
#include "registry/inventory_errors.h"

namespace vestral::registry {

// Each text names the descriptor's model family.
struct NativeFamilyWiringError {
    // The views in these structs own nothing, so the strings they point into must outlive the
    // error; call to_string first if the text has to last longer.
    struct EmptyCatalogFamilyId { std::string_view family; };
    struct EmptyRuntimeTensorContractId { std::string_view family; };
    struct SharedDecodeDriverMismatch {
        std::string_view family, policy;
        arch::SharedDecodeDriver declared, actual;
    };
    struct DedicatedPolicyOnSharedDriver { std::string_view family, policy; };
    struct MissingCtcBlankTokenId { std::string_view family, policy; };
    struct CoreImportSymbolNotLinked { std::string_view family, symbol; };
    struct EmptyExternalToolingPath { std::string_view family; };
    struct EmptyReferenceDumperPath { std::string_view family; };
    // A default-constructed error holds the first alternative with an empty family, so it does not
    // mean "no error".
    std::variant<EmptyCatalogFamilyId, EmptyRuntimeTensorContractId, SharedDecodeDriverMismatch,
                 DedicatedPolicyOnSharedDriver, MissingCtcBlankTokenId, CoreImportSymbolNotLinked,
                 EmptyExternalToolingPath, EmptyReferenceDumperPath>
        kind;

    std::string to_string() const;
};

struct BuiltinWiringError {
    struct MissingMaterializedExecutor { std::string architecture; };
    struct MissingStreamingExecutor { std::string architecture; };
    struct PartialGranularityMismatch {
        std::string architecture;
        arch::PartialGranularity expected, actual;
    };
    struct MissingPartialGranularity { std::string architecture; };
    // Carries finished text instead of a nested NativeFamilyWiringError, so no borrowed views
    // travel with it.
    struct NativeFamilyWiringFailed { std::string message; };
    std::variant<BuiltinInventoryError, MissingMaterializedExecutor, MissingStreamingExecutor,
                 PartialGranularityMismatch, MissingPartialGranularity, NativeFamilyWiringFailed,
                 arch::BuiltinInventoryValidationError>
        kind;

    std::string to_string() const;
};

}  // namespace vestral::registry
