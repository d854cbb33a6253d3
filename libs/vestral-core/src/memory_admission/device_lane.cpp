#include "memory_admission/device_lane.h"

#include "memory_admission/execution_scope_reads.h"

namespace vestral::execution {

namespace {
bool accelerated(uint8_t provider) { return provider >= 2 && provider <= 4; }
}  // namespace

uint8_t coarse_device_lane(const ggml_runtime::LaneDevice* preference) {
    if (preference != nullptr) {
        if (const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(preference)) {
            auto provider = static_cast<uint8_t>(pin->provider);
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
            constexpr uint8_t kFullDevice = 1;
            if (current_lane_placement() != kFullDevice || options.use_scheduler) return false;
            const ggml_runtime::LaneDevice preference = ggml_runtime::current_thread_graph_backend();
            const uint8_t provider = coarse_device_lane(&preference);
            return provider == 2 || provider == 4;
        }
        default: return false;
    }
}

}  // namespace vestral::execution
