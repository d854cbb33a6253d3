/*
 * Asks the backend for its view of a graph and checks that against the runner's lifecycle binding.
 * Runners with a scheduler, without a binding or with capture ruled out succeed without asking.
 */
#include "ggml_runtime/capture_observation.h"

#include "ggml_runtime/thread_graph_state.h"

namespace vestral::ggml_runtime {

std::expected<void, GraphLifecycleError> observe_graph_lifecycle(RunnerGraph& graph, ggml_cgraph* cgraph,
                                                                 bool measured) {
    LifecycleBinding* binding = graph.lifecycle.get();
    if (binding == nullptr || graph.scheduler || !graph.capture_allowed || binding->terminal ||
        binding->support == CaptureSupport::Unsupported) {
        return {};
    }
    ggml_backend_t backend = graph.backend->get();
    if (lifecycle_untracked_backend(backend)) return {};
    auto observation = observe_graph_lifecycle_v1(graph.lifecycle_api, backend, cgraph);
    if (!observation) return std::unexpected(observation.error());
    if (!*observation) return {};
    // The backend is marked before the check runs, so the mark stands even when the check returns
    // an error.
    if (!(*observation)->supported) mark_lifecycle_untracked_backend(backend);
    return check_capture_observation(*binding, **observation, measured);
}

}  // namespace vestral::ggml_runtime
