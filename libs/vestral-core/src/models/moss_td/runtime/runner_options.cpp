/*
 * Turns a placement and a lane into graph runner options for the encoder and the decoder. Both
 * start from a shared resolver's options and pass the lane through the same test; the scheduler
 * and backend are overridden here only when it holds. The lane comes in as a value, so apart from
 * it and the placement just the environment can change the outcome.
 */
#include "models/moss_td/runtime/runner_options.h"

#include <algorithm>

#include "common/env.h"
#include "registry/env_switch.h"
#include "serve_batch/lane_entry.h"

namespace vestral::models::moss_td {

namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::GraphBackendKind;

// A CPU placement fails this even in hybrid mode with a CUDA provider.
bool scheduling_lane(GraphBackendKind placement, const MossTdLane& lane) {
    return lane.mode == ggml_runtime::NativeExecutionMode::Hybrid && placement != GraphBackendKind::Cpu &&
           (lane.provider == BackendProvider::Cuda || lane.provider == BackendProvider::Vulkan);
}

// The scheduler only when VESTRAL_GGML_USE_SCHEDULER is set and reads on.
bool explicit_scheduler() { return env_var("VESTRAL_GGML_USE_SCHEDULER").has_value() && ggml_runtime::env_ggml_use_scheduler(); }

}  // namespace

MossTdLane current_moss_td_lane(GraphBackendKind placement) { return {ggml_runtime::current_native_execution_mode(), serve_batch::serve_batch_lane_provider(placement)}; }

ggml_runtime::GraphRunnerOptions moss_td_encoder_runner_options(GraphBackendKind placement, const MossTdLane& lane) {
    // One thread unless the environment says otherwise; the scheduler preferred.
    ggml_runtime::GraphRunnerOptions o = ggml_runtime::resolved_runner_options(placement, {1, 1});
    // On such a lane an unset variable means no scheduler, which overrides the preference resolved
    // above.
    if (scheduling_lane(placement, lane)) o.use_scheduler = explicit_scheduler();
    o.node_capacity = std::max<std::uint64_t>(o.node_capacity, 16384);
    // Must follow the line above, since the context size is worked out from the raised node
    // capacity.
    o.context_bytes = std::max(o.context_bytes, ggml_runtime::graph_context_bytes(o.node_capacity));
    return o;
}

ggml_runtime::GraphRunnerOptions moss_td_decoder_runner_options(GraphBackendKind placement, const MossTdLane& lane) {
    ggml_runtime::GraphRunnerOptions o = ggml_runtime::narrow_stage_runner_options(placement);
    if (!scheduling_lane(placement, lane)) return o;
    bool on_device = lane.provider == BackendProvider::Cuda;
    // The switch beats the provider's default both ways: Off moves a CUDA decoder to the CPU, On
    // keeps a Vulkan one on the device.
    if (const auto s = registry::read_env_switch(registry::kMossTdEnableDecoderGpu); s != registry::SwitchValue::Unset) on_device = s == registry::SwitchValue::On;
    if (on_device) {
        o.use_scheduler = explicit_scheduler();
    } else {
        o.backend_kind = GraphBackendKind::Cpu;
        o.use_scheduler = false;
    }
    return o;
}

}  // namespace vestral::models::moss_td
