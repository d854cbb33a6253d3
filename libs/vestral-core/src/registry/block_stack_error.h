#pragma once
// Raised by a family whose materialized layer stacks disagree with its descriptor. It has no
// text of its own: families quote its debug form after their own prefix.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "arch/architecture_descriptor.h"

namespace vestral::registry {

struct BlockStackDescriptorError {
    using Shape = arch::OrchestrationShape;
    using Role = arch::StageRole;
    using Kind = arch::BlockKind;
    struct MissingBlockStack { std::string_view model_architecture; };
    struct OrchestrationShapeMismatch { std::string_view model_architecture; Shape expected, declared; };
    struct StageRoleAbsent { std::string_view model_architecture; Role role; };
    struct BlockKindMismatch { std::string_view model_architecture; Role role; Kind descriptor_kind, hook_kind; };
    struct TensorScopeMismatch { std::string_view model_architecture; Role role; std::string_view descriptor_scope, hook_scope; };
    struct LayerCountMismatch {
        std::string_view model_architecture;
        Role role;
        std::string_view layer_count_hparam;
        uint64_t descriptor_count, family_count;
    };
    struct LayerCountHparamUnresolved { std::string_view model_architecture, layer_count_hparam; };
    struct DecoderRequestedForCtcShape { std::string_view model_architecture; };

    std::variant<MissingBlockStack, OrchestrationShapeMismatch, StageRoleAbsent, BlockKindMismatch, TensorScopeMismatch,
                 LayerCountMismatch, LayerCountHparamUnresolved, DecoderRequestedForCtcShape>
        kind;

    std::string debug() const;
};

// The same comparison failure as the native runtime names it: a block stack that does not fit its
// orchestration shape.
using BlockOrchestrationError = BlockStackDescriptorError;

}  // namespace vestral::registry
