/*
 * Resolves the graph runner options for a placement, then drops the scheduler when the calling
 * thread's lane is pinned to a CUDA or Vulkan device.
 */
#include "models/whisper/runtime/runner_options.h"

#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/thread_graph_state.h"

namespace vestral::models::whisper {

using ggml_runtime::BackendProvider;
using ggml_runtime::GraphBackendKind;

ggml_runtime::GraphRunnerOptions whisper_runner_options(GraphBackendKind placement) {
    ggml_runtime::GraphRunnerOptions o = ggml_runtime::resolved_runner_options(placement, {.cpu_threads = 1, .use_scheduler = true});
    const ggml_runtime::LaneDevice lane = ggml_runtime::current_thread_graph_backend();
    // The backend test reads the resolved options, not `placement`: unless they say Gpu, a pinned
    // lane keeps the scheduler.
    if (const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&lane);
        pin && (pin->provider == BackendProvider::Cuda || pin->provider == BackendProvider::Vulkan) && o.backend_kind == GraphBackendKind::Gpu) {
        o.use_scheduler = false;
    }
    return o;
}

}  // namespace vestral::models::whisper
