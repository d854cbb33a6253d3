#include "registry/executor_planner.h"

#include <string>
#include <utility>
#include <variant>

namespace vestral::registry {

DecoderStatePlanner executor_decoder_state_planner(const BuiltinExecutor& executor, AdapterRoute route, std::string_view family,
                                                   std::vector<DecoderStateComponent> components) {
    auto plan = [&executor, route = std::move(route), family = std::string(family)](const DecoderStatePlanRequest& request)
        -> std::expected<SharedDecoderStatePlan, DecoderStatePlanningError> {
        auto planned = executor.plan_decoder_state(route, request);
        if (planned) return std::move(*planned);
        if (auto* planning = std::get_if<DecoderStatePlanningError>(&planned.error().kind)) return std::unexpected(*planning);
        return std::unexpected(topology_failed(family, {DecoderStateError::Unavailable{planned.error().to_string()}}));
    };
    return DecoderStatePlanner{std::move(plan), std::move(components)};
}

}  // namespace vestral::registry
