/*
 * Asks the shared lane check about this request with the decoder's and encoder's GPU runner
 * options, so both stages count in the one answer.
 */
#include "models/firered_aed/executor/unified_lane.h"

#include "models/firered_aed/runtime/runner_options.h"
#include "registry/unified_gpu_lane.h"

namespace vestral::models::firered_aed {

bool firered_unified_lane(const registry::RequestExecutionPlan& request) {
    constexpr auto kGpu = ggml_runtime::GraphBackendKind::Gpu;
    return registry::pinned_unified_gpu_lane(request, {firered_aed_decoder_runner_options(kGpu), firered_aed_encoder_runner_options(kGpu)});
}

}  // namespace vestral::models::firered_aed
