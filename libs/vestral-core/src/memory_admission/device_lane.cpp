/*
 * Picks the accelerated provider for the current thread, from an exact pin or else from the
 * thread's device lane scope, and decides from it whether a SenseVoice stage may take its fused
 * path. Providers travel as the enum's uint8_t codes, with kNoProvider for no lane.
 */
#include "memory_admission/device_lane.h"

#include "memory_admission/execution_scope_reads.h"

namespace vestral::execution {

namespace {

using ggml_runtime::BackendProvider;

bool is_provider(uint8_t code, BackendProvider provider) { return code == static_cast<uint8_t>(provider); }

bool accelerated(uint8_t provider) {
    return is_provider(provider, BackendProvider::Cuda) || is_provider(provider, BackendProvider::Hip) ||
           is_provider(provider, BackendProvider::Vulkan);
}

}  // namespace

uint8_t coarse_device_lane(const ggml_runtime::LaneDevice* preference) {
    if (preference != nullptr) {
        if (const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(preference)) {
            auto provider = static_cast<uint8_t>(pin->provider);
            // A pin that misses one of these conditions is no error; the thread's lane scope below
            // then decides.
            if (pin->gpu_class && !pin->stable_id.empty() && accelerated(provider)) return provider;
        }
    }
    auto lane = current_device_lane_scope();
    if (!lane || lane->device.route.route_kind == 0 || !lane->device.resolved_route) return kNoProvider;
    const ResolvedRoute& r = *lane->device.resolved_route;
    if ((r.flag & 1) == 0 || !accelerated(r.provider) || r.device.empty()) return kNoProvider;
    return r.provider;
}

bool sensevoice_runner_lane(const ggml_runtime::GraphRunnerOptions& options) {
    switch (options.backend_kind) {
        case ggml_runtime::GraphBackendKind::Cpu: return true;
        case ggml_runtime::GraphBackendKind::Gpu: {
            if (current_lane_placement() != static_cast<uint8_t>(LanePlacement::FullDevice) || options.use_scheduler) return false;
            // The thread's own graph backend serves as the preference, so an exact pin there wins
            // over the lane scope. A Hip lane is found but still gives false.
            const ggml_runtime::LaneDevice preference = ggml_runtime::current_thread_graph_backend();
            const uint8_t provider = coarse_device_lane(&preference);
            return is_provider(provider, BackendProvider::Cuda) || is_provider(provider, BackendProvider::Vulkan);
        }
        default: return false;
    }
}

}  // namespace vestral::execution
