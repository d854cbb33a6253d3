#pragma once
// The executor of a family whose runtime is not part of this build. It answers the constant
// operations as the family declares them (ids, binding strategy, phrase bias, decoder-state
// components), so that registry wiring can be checked, and refuses to run anything.
#include <span>
#include <string>
#include <string_view>

#include "arch/architecture_descriptor.h"
#include "registry/executor_interface.h"

namespace vestral::registry {

// The answers a family's executors declare beyond its descriptor.
struct DeclaredExecutorAnswers {
    std::string_view model_architecture;
    std::string_view streaming_executor_id;
    std::span<const DecoderStateComponent> decoder_state_components;  // empty: no planner
};

// None for an architecture that is not builtin.
const DeclaredExecutorAnswers* declared_executor_answers(std::string_view model_architecture);

// "{family} runtime is not available in this build"
std::string unavailable_runtime_reason(std::string_view model_family);

BuiltinExecutorPair make_unavailable_family_executor(const arch::BuiltinArchitectureDescriptor& descriptor);

}  // namespace vestral::registry
