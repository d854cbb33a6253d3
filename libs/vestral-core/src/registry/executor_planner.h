#pragma once
// The decoder-state planner of an executor whose plan_decoder_state answers it: planning errors
// pass through, any other failure becomes the family's topology failure.
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "registry/executor_interface.h"

namespace vestral::ggml_runtime {
struct GgufMetadata;
}

namespace vestral::registry {

// `executor` must outlive the planner, as it does the planners it hands out.
DecoderStatePlanner executor_decoder_state_planner(const BuiltinExecutor& executor, AdapterRoute route, std::string_view family,
                                                   std::vector<DecoderStateComponent> components);

// The plan of the request's pack, which `plan` makes from the pack's bounded GGUF metadata. No pack,
// or metadata that does not parse, is the executor's failure; the plan's own errors pass through.
using PackMetadataPlanner =
    std::function<std::expected<PlannedDecoderState, DecoderStatePlanningError>(const ggml_runtime::GgufMetadata& metadata)>;
std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state_from_pack(std::string_view executor_id, const AdapterRoute& route,
                                                                                        const DecoderStatePlanRequest& request,
                                                                                        std::span<const DecoderStateComponent> components,
                                                                                        const PackMetadataPlanner& plan);

}  // namespace vestral::registry
