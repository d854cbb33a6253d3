/*
 * Picks the graph runner options for the encoder and the decoder from a requested placement. Both
 * builders start from options that keep the placement, settle the backend, then re-default the CPU
 * threads, and clear the scheduler flag when the backend is not the CPU. The lane variant looks up
 * the calling thread's device and delegates to the decoder builder.
 */
#include "models/moonshine/runner_options.h"

#include "execution/request_inputs.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"
#include "registry/env_switch.h"
#include "serve_batch/lane_entry.h"

namespace vestral::models::moonshine {

using ggml_runtime::GraphBackendKind;

ggml_runtime::GraphRunnerOptions moonshine_runner_options(GraphBackendKind placement) {
    ggml_runtime::GraphRunnerOptions o = ggml_runtime::placement_kept_runner_options(placement, {.cpu_threads = 1});
    ggml_runtime::redefault_cpu_threads(o, ggml_runtime::CpuThreadShare::Wide);
    if (o.backend_kind != GraphBackendKind::Cpu) o.use_scheduler = false;
    return o;
}

ggml_runtime::GraphRunnerOptions moonshine_decoder_runner_options(GraphBackendKind placement, ggml_runtime::BackendProvider provider, bool exact_device_pin) {
    // One thread unless the environment says otherwise; no scheduler preference.
    ggml_runtime::GraphRunnerOptions o = ggml_runtime::placement_kept_runner_options(placement, {.cpu_threads = 1});
    // All four conditions must hold for the move: an unpinned Vulkan GPU with the switch unset
    // stays on the GPU.
    if (o.backend_kind == GraphBackendKind::Gpu && !exact_device_pin && provider == ggml_runtime::BackendProvider::Vulkan &&
        registry::read_env_switch(registry::kMoonshineEnableDecoderGpu) == registry::SwitchValue::Off) {
        o.backend_kind = GraphBackendKind::Cpu;
        // Cleared here because the check below skips a CPU backend.
        o.use_scheduler = false;
    }
    ggml_runtime::redefault_cpu_threads(o, ggml_runtime::CpuThreadShare::Narrow);
    if (o.backend_kind != GraphBackendKind::Cpu) o.use_scheduler = false;
    return o;
}

ggml_runtime::GraphRunnerOptions moonshine_decoder_runner_options_for_lane(GraphBackendKind placement) {
    const ggml_runtime::LaneDevice lane = execution::current_request_inputs().graph_backend;
    if (const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&lane)) return moonshine_decoder_runner_options(placement, pin->provider, true);
    // Without a device record the provider is Unknown, which never matches Vulkan, so the
    // placement stands.
    const auto device = serve_batch::current_serve_batch_device_record();
    return moonshine_decoder_runner_options(placement, device ? device->lane_provider : ggml_runtime::BackendProvider::Unknown, false);
}

}  // namespace vestral::models::moonshine
