/*
 * Turns a stage's coarse backend into a lane key made of a device, a placement and a backend byte.
 * The thread's device lane is asked first; without one, the thread's graph backend choice is
 * turned into a route and the route into the key's device. Candidates start from a route they
 * already have, which yields a graph backend choice and, when provider and placement fit together,
 * a lane key. Selection reads thread state, so the same call can answer differently on another
 * thread.
 */
#include "execution/execution_device.h"

#include <algorithm>
#include <variant>

#include "execution/native_execution_scope.h"
#include "ggml_runtime/backend_choice.h"

namespace vestral::execution {

namespace {

using ggml_runtime::BackendProvider;

// The last resort when no real device was found. The accelerated results carry no physical key and
// ordinal 0, so they label a lane rather than address hardware.
ResolvedExecutionRoute unscoped_route(LaneBackend backend) {
    switch (backend) {
        case LaneBackend::Cpu: return cpu_execution_route();
        case LaneBackend::Metal:
            return {"Metal", std::nullopt, "unscoped Metal test route", 0, RouteKind::Accelerated, BackendProvider::Metal};
        case LaneBackend::Gpu: break;
    }
    return {"unscoped-gpu-test-route", std::nullopt, "unscoped generic-GPU test route", 0, RouteKind::Accelerated,
            BackendProvider::Unknown};
}

// An accelerated device for a thread that asked for one without naming it: the first GPU-class
// device in the process's backend order.
std::optional<ResolvedExecutionRoute> routed_accelerated_device() {
    // The active provider goes into both the mapping and the ordering, so the first GPU-class
    // entry found below follows that provider's order.
    const auto active = ggml_runtime::active_accelerator_provider();
    const auto ordered = ggml_runtime::order_backend_devices(
        ggml_runtime::map_backend_devices(ggml_runtime::enumerate_backend_devices(), active), active);
    auto found = std::find_if(ordered.begin(), ordered.end(), [](const auto& d) { return d.gpu_class; });
    if (found == ordered.end()) return std::nullopt;
    // A route holds either a physical key or the reason there is none, so both fields are chosen
    // by the same test.
    return ResolvedExecutionRoute{found->stable_id,
                                  found->exactly_addressable ? std::optional<std::string>(found->physical_key) : std::nullopt,
                                  found->exactly_addressable ? std::string() : found->not_addressable,
                                  found->device_index, RouteKind::Accelerated, found->provider};
}

// An exact pin wins outright, and a CpuOnly target gives the CPU whatever the stage asked for. A
// coarse target that finds no GPU-class device falls through, as does a choice that is neither
// alternative; the stage's backend matters just on that last path.
ResolvedExecutionRoute route_of_choice(const ggml_runtime::LaneDevice& choice, LaneBackend backend) {
    if (const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&choice)) return route_of_pin(*pin);
    if (const auto* coarse = std::get_if<ggml_runtime::CoarseTarget>(&choice)) {
        if (*coarse == ggml_runtime::CoarseTarget::CpuOnly) return cpu_execution_route();
        if (auto routed = routed_accelerated_device()) return *routed;
    }
    return unscoped_route(backend);
}

uint8_t byte(LaneBackend backend) { return static_cast<uint8_t>(backend); }
uint8_t byte(LanePlacement placement) { return static_cast<uint8_t>(placement); }

}  // namespace

// Providers without a case of their own, Unknown among them, count as generic GPU, so callers that
// need a real driver must test the provider as well.
LaneBackend lane_backend_of(BackendProvider provider) {
    switch (provider) {
        case BackendProvider::Cpu: return LaneBackend::Cpu;
        case BackendProvider::Metal: return LaneBackend::Metal;
        default: return LaneBackend::Gpu;
    }
}

ResolvedDeviceKey cpu_device_key() { return device_key_of_route(cpu_execution_route()); }

ExecutionLaneKey select_execution_device(LaneBackend backend) {
    const bool cpu_stage = backend == LaneBackend::Cpu;
    if (auto lane = current_device_lane_scope()) {
        uint8_t placement = lane->placement;
        // Must happen before the device is picked, since the pick depends on the rewritten
        // placement. On a Hybrid lane a CPU stage becomes CpuOnly and gets the CPU device, while a
        // Metal stage keeps Hybrid and the lane's device.
        if (cpu_stage && placement == byte(LanePlacement::Hybrid)) placement = byte(LanePlacement::CpuOnly);
        // A full-device lane keeps its device even for a CPU stage.
        ResolvedDeviceKey device = cpu_stage && placement == byte(LanePlacement::CpuOnly) ? cpu_device_key() : lane->device;
        return {std::move(device), placement, byte(backend)};
    }
    ResolvedExecutionRoute route = route_of_choice(ggml_runtime::current_thread_graph_backend(), backend);
    uint8_t placement = current_lane_placement();
    // A placement set on the thread is kept; a default is derived from the stage just when there
    // is none.
    if (placement == kNoLanePlacement) placement = byte(cpu_stage ? LanePlacement::CpuOnly : LanePlacement::FullDevice);
    // Overrides even an exact GPU pin, so that a CPU stage under CpuOnly is keyed to the CPU
    // device.
    if (cpu_stage && placement == byte(LanePlacement::CpuOnly)) route = cpu_execution_route();
    return {device_key_of_route(route), placement, byte(backend)};
}

ExecutionLaneKey coarse_cpu_execution_target(const ExecutionLaneKey& lane, LaneBackend backend, LanePlacement placement) {
    const bool cpu = backend == LaneBackend::Cpu && placement == LanePlacement::CpuOnly;
    return {cpu ? cpu_device_key() : lane.device, byte(placement), byte(backend)};
}

std::expected<ExecutionLaneKey, std::string> build_candidate_lane_key(const CandidateLane& candidate) {
    const BackendProvider provider = candidate.route.provider;
    const LaneBackend backend = lane_backend_of(provider);
    const bool cpu_only = candidate.placement == LanePlacement::CpuOnly;
    bool compatible = false;
    if (backend == LaneBackend::Gpu) {
        // Accelerator and Unknown also arrive here as generic GPU. They match none of the three
        // drivers and are refused with any placement.
        const bool driver = provider == BackendProvider::Cuda || provider == BackendProvider::Hip || provider == BackendProvider::Vulkan;
        compatible = driver && !cpu_only;
    } else {
        // CPU and CpuOnly must come together or not at all. Metal with CpuOnly compares false with
        // true and is refused; Metal with Hybrid compares false with false and passes.
        compatible = (provider == BackendProvider::Cpu) == cpu_only;
    }
    if (!compatible) return std::unexpected(std::string(kIncompatibleCandidateLane));
    return ExecutionLaneKey{device_key_of_route(candidate.route), byte(candidate.placement), byte(backend)};
}

CandidateBackendChoice candidate_lane_backend_choice(const CandidateLane& candidate) {
    CandidateBackendChoice choice;
    // The placement decides here, not the route's provider: a CpuOnly candidate never pins a
    // device.
    if (candidate.placement == LanePlacement::CpuOnly) {
        choice.graph_backend = ggml_runtime::CoarseTarget::CpuOnly;
    } else {
        choice.graph_backend = pin_of_route(candidate.route);
    }
    // An incompatible candidate simply runs without a device lane.
    if (auto key = build_candidate_lane_key(candidate)) choice.device_lane = std::move(*key);
    return choice;
}

}  // namespace vestral::execution
