/*
 * Collects what the calling thread and the request say about devices, then decides between the
 * unified and the split layout. The decision reads only the collected struct, so it can be made
 * without touching thread state.
 */
#include "models/qwen/layout_choice.h"

#include "execution/request_inputs.h"
#include "memory_admission/device_lane.h"
#include "memory_admission/execution_lane_key.h"
#include "memory_admission/execution_scope_reads.h"
#include "models/qwen/audio_encoder.h"

namespace vestral::models::qwen {

Qwen3AsrLayoutInputs qwen3_asr_layout_inputs(registry::PlacementClass placement, bool adapter, bool snapshot) {
    const execution::RequestInputs inputs = execution::current_request_inputs();
    // The runner options are requested for a GPU whatever `placement` says, which is why the
    // decision tests the placement separately.
    return {inputs.lane_placement, placement, execution::coarse_device_lane(&inputs.graph_backend),
            qwen3_asr_encoder_runner_options(ggml_runtime::GraphBackendKind::Gpu), adapter, snapshot};
}

// One failed condition is enough for the split layout: a full-device GPU request whose device lane
// is 7 (none) still runs split.
bool qwen3_asr_unified_layout(const Qwen3AsrLayoutInputs& inputs) {
    // A GPU placement is an accelerated one.
    return inputs.lane_placement == static_cast<std::uint8_t>(execution::LanePlacement::FullDevice) &&
           inputs.placement == registry::PlacementClass::Gpu && inputs.device_lane != execution::kNoProvider &&
           inputs.gpu_options.backend_kind == ggml_runtime::GraphBackendKind::Gpu && !inputs.gpu_options.use_scheduler && !inputs.adapter &&
           !inputs.snapshot;
}

}  // namespace vestral::models::qwen
