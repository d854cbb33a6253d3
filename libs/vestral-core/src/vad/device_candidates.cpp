/*
 * Lists the accelerator devices a realtime VAD may run on, as candidates that each take the whole
 * graph. Devices are enumerated, mapped against the active provider and put in order, then
 * filtered by class and, for an exact request, by stable id. The order is kept in the result, and
 * an empty result becomes an error that carries the preference as text.
 */
#include "vad/device_candidates.h"

#include <fmt/format.h>

#include "ggml_runtime/backend_choice.h"

namespace vestral::vad {

namespace {

using registry::BackendDeviceKind;

BackendDeviceKind backend_kind_of(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendDeviceKind::Cpu;
        case GGML_BACKEND_DEVICE_TYPE_GPU: return BackendDeviceKind::Gpu;
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return BackendDeviceKind::IntegratedGpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendDeviceKind::Accelerator;
    }
    // Covers a type value that matches none of the cases above.
    return BackendDeviceKind::Unknown;
}

}  // namespace

std::string placement_preference_text(PlacementPreference preference, std::string_view exact_device) {
    switch (preference) {
        case PlacementPreference::Auto: return "Auto";
        case PlacementPreference::CpuOnly: return "CpuOnly";
        case PlacementPreference::AcceleratedOnly: return "AcceleratedOnly";
        case PlacementPreference::ConstrainedAcceleratedOnly: return "ConstrainedAcceleratedOnly";
        // A device id of gpu0 gives "Exact(gpu0)".
        case PlacementPreference::Exact: return fmt::format("Exact({})", exact_device);
    }
    return "Auto";
}

std::expected<std::vector<registry::ExecutionCandidate>, ExecutionCandidateError> resolve_realtime_vad_candidates(
    PlacementPreference preference, std::string_view exact_device) {
    const auto devices = ggml_runtime::enumerate_backend_devices();
    const auto active = ggml_runtime::active_accelerator_provider();
    std::vector<registry::ExecutionCandidate> candidates;
    for (const auto& d : ggml_runtime::order_backend_devices(ggml_runtime::map_backend_devices(devices, active), active)) {
        if (!d.gpu_class) continue;
        // Compares the whole stable id, so part of an id or a device name doesn't match unless it
        // equals the id.
        if (preference == PlacementPreference::Exact && d.stable_id != exact_device) continue;
        registry::ExecutionCandidate c;
        // device_index points into `devices`, so this must be the same list that was passed to
        // map_backend_devices.
        c.device = devices[d.device_index].name;
        c.provider = d.provider;
        c.backend_kind = backend_kind_of(d.type);
        c.stable_id = d.stable_id;
        c.placement = registry::CandidatePlacement::FullDevice;
        candidates.push_back(std::move(c));
    }
    if (candidates.empty()) {
        return std::unexpected(
            ExecutionCandidateError{ExecutionCandidateError::NoCandidateForIntent{placement_preference_text(preference, exact_device)}});
    }
    return candidates;
}

}  // namespace vestral::vad
