#pragma once
// The decoder-state planner of an executor whose plan_decoder_state answers it: planning errors
// pass through, any other failure becomes the family's topology failure.
#include <string_view>
#include <vector>

#include "registry/executor_interface.h"

namespace vestral::registry {

// `executor` must outlive the planner, as it does the planners it hands out.
DecoderStatePlanner executor_decoder_state_planner(const BuiltinExecutor& executor, AdapterRoute route, std::string_view family,
                                                   std::vector<DecoderStateComponent> components);

}  // namespace vestral::registry
