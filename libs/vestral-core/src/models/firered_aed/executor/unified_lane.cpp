#include "models/firered_aed/executor/unified_lane.h"

#include <variant>

#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/device_lane.h"

namespace vestral::models::firered_aed {

bool firered_unified_lane(const registry::RequestExecutionPlan& request) {
    constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
    if (request.placement.placement_class != registry::PlacementClass::Gpu) return false;
    const ggml_runtime::LaneDevice device = ggml_runtime::current_thread_graph_backend();
    if (!std::holds_alternative<ggml_runtime::ExactDevicePin>(device)) return false;
    if (ggml_runtime::firered_runner_options_a(kGpu).use_scheduler || ggml_runtime::firered_runner_options_b(kGpu).use_scheduler) return false;
    return execution::coarse_device_lane(&device) != execution::kNoProvider;
}

}  // namespace vestral::models::firered_aed
