#pragma once
// Validation of the builtin descriptor table, run before the registry is built. It reports the
// first problem and never repairs the table.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "arch/architecture_descriptor.h"

namespace vestral::arch {

struct BuiltinInventoryValidationError {
    enum class Kind : uint8_t {
        EmptyHparamSchema, DuplicateHparamKey, BlockStackLayerCountKeyNotInSchema, BlockStackEmptyTensorScope,
        DecoderBlockKindIncompatibleWithShape, EncoderBlockKindIncompatibleWithShape,
        CtcShapeMustNotHaveDecoderStage, NonCtcShapeMustHaveDecoderStage, EncoderAttentionSpanNotFinitePositive,
        InvocationSpanNotFinitePositive, ScopedSliceInvocationSpanMismatch, QuantizationArchitectureMismatch,
        ResidentFootprintInvalid, ModuleSlugNotSnakeCase, DuplicateModuleSlug, DuplicateAdapterId,
        DuplicateModelArchitecture, RecognizedLanguagesEmpty, RecognizedLanguagesNotSortedUnique,
        RecognizedLanguageMalformed, FixedMonolingualLanguageMismatch, FixedMultilingualLanguagesMismatch,
        PromptDefaultLanguageNotRecognized,
    };
    Kind kind;
    std::string debug;  // the derived debug form, such as `EmptyHparamSchema { model_architecture: "x" }`
};

// The resident-footprint check of memory admission: nothing, or the reason in its debug form.
using FootprintCheck = std::function<std::optional<std::string>(const BuiltinArchitectureDescriptor&)>;

std::expected<void, BuiltinInventoryValidationError> validate_builtin_architecture_inventory(
    std::span<const BuiltinArchitectureDescriptor> table, const FootprintCheck& check_footprint);

// "builtin architecture registry failed validation: {debug form}"
std::string inventory_validation_failure_text(const BuiltinInventoryValidationError& error);

}  // namespace vestral::arch
