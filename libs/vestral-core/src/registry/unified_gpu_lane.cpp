/*
 * Combines the request's placement class, the calling thread's pinned device and the stage
 * runners' options into one yes or no, so the answer depends on which thread asks.
 */
#include "registry/unified_gpu_lane.h"

#include <variant>

#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/device_lane.h"

namespace vestral::registry {

bool pinned_unified_gpu_lane(const RequestExecutionPlan& request, std::initializer_list<ggml_runtime::GraphRunnerOptions> stage_runners) {
    if (request.placement.placement_class != PlacementClass::Gpu) return false;
    const ggml_runtime::LaneDevice device = ggml_runtime::current_thread_graph_backend();
    if (!std::holds_alternative<ggml_runtime::ExactDevicePin>(device)) return false;
    // An empty runner list passes this loop, leaving the decision to the lane lookup below.
    for (const auto& runner : stage_runners) {
        if (runner.use_scheduler) return false;
    }
    return execution::coarse_device_lane(&device) != execution::kNoProvider;
}

}  // namespace vestral::registry
