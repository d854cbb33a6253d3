#include "models/firered_aed/executor/unified_lane.h"

#include "registry/unified_gpu_lane.h"

namespace vestral::models::firered_aed {

bool firered_unified_lane(const registry::RequestExecutionPlan& request) {
    constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
    return registry::pinned_unified_gpu_lane(request, {ggml_runtime::firered_runner_options_a(kGpu), ggml_runtime::firered_runner_options_b(kGpu)});
}

}  // namespace vestral::models::firered_aed
