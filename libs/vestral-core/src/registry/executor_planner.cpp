/*
 * Links executors and decoder-state planning in both directions: one function wraps an executor's
 * planning method as a planner object, the other builds a plan from a pack's metadata. Errors
 * change type between the two, and a planning error keeps its identity through both.
 */
#include "registry/executor_planner.h"

#include <string>
#include <utility>
#include <variant>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"

namespace vestral::registry {

DecoderStatePlanner executor_decoder_state_planner(const BuiltinExecutor& executor, AdapterRoute route, std::string_view family,
                                                   std::vector<DecoderStateComponent> components) {
    // The executor is held by reference and must outlive the planner, while the route and family
    // are owned by the lambda, so the caller's copies may go.
    auto plan = [&executor, route = std::move(route), family = std::string(family)](const DecoderStatePlanRequest& request)
        -> std::expected<SharedDecoderStatePlan, DecoderStatePlanningError> {
        auto planned = executor.plan_decoder_state(route, request);
        // A null plan is a success too and is handed on as it is.
        if (planned) return std::move(*planned);
        // A planning error is taken back out unchanged; any other binding error survives only as
        // text, inside an Unavailable error under the family's name.
        if (auto* planning = std::get_if<DecoderStatePlanningError>(&planned.error().kind)) return std::unexpected(*planning);
        return std::unexpected(topology_failed(family, {DecoderStateError::Unavailable{planned.error().to_string()}}));
    };
    return DecoderStatePlanner{std::move(plan), std::move(components)};
}

std::expected<SharedDecoderStatePlan, ExecutorBindingError> plan_decoder_state_from_pack(std::string_view executor_id, const AdapterRoute& route,
                                                                                        const DecoderStatePlanRequest& request,
                                                                                        std::span<const DecoderStateComponent> components,
                                                                                        const PackMetadataPlanner& plan) {
    // The error keeps views of both ids, so their text must outlive it; only the reason is owned.
    auto failed = [&](std::string reason) {
        return std::unexpected(ExecutorBindingError{ExecutorBindingError::ExecutorFailed{executor_id, route.adapter_id, std::move(reason)}});
    };
    if (request.pack == nullptr) return failed("decoder-state planning requires a pack");
    const auto& source = request.pack->source;
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source.path_text(), source.bytes(), ggml_runtime::kRuntimePackParseLimits);
    if (!metadata) return failed(metadata.error().message);
    auto planned = plan(*metadata);
    // Does not go through the helper above, which would reduce the error to an executor failure's
    // reason text.
    if (!planned) return std::unexpected(ExecutorBindingError{std::move(planned.error())});
    // Copies the components and the envelope, so the plan does not depend on the span or the
    // request afterwards.
    return std::make_shared<const DecoderStatePlan>(DecoderStatePlan{{components.begin(), components.end()}, request.envelope, std::move(*planned)});
}

}  // namespace vestral::registry
