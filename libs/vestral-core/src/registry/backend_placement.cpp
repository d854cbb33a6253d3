#include "registry/backend_placement.h"

#include <fmt/format.h>

namespace vestral::registry {

namespace {

using ggml_runtime::DeviceDescription;

BackendDeviceKind backend_kind_of(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendDeviceKind::Cpu;
        case GGML_BACKEND_DEVICE_TYPE_GPU: return BackendDeviceKind::Gpu;
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return BackendDeviceKind::IntegratedGpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendDeviceKind::Accelerator;
    }
    return BackendDeviceKind::Unknown;
}

bool is_cpu(const DeviceDescription& d) { return d.type == GGML_BACKEND_DEVICE_TYPE_CPU; }

bool fits(PlacementPreference preference, std::string_view exact_device, const DeviceDescription& d) {
    switch (preference) {
        case PlacementPreference::Auto: return d.gpu_class || is_cpu(d);
        case PlacementPreference::CpuOnly: return is_cpu(d);
        case PlacementPreference::AcceleratedOnly:
        case PlacementPreference::ConstrainedAcceleratedOnly: return d.gpu_class;
        case PlacementPreference::Exact: return (d.gpu_class || is_cpu(d)) && d.stable_id == exact_device;
    }
    return false;
}

class DefaultPlacementResolver final : public BackendPlacementResolver {
public:
    PlacementCandidates resolve_backend_placement(PlacementPreference preference, std::string_view exact_device,
                                                  const ExecutionInventory& inventory) const override {
        std::vector<ExecutionCandidate> candidates;
        const auto ordered =
            ggml_runtime::order_backend_devices(ggml_runtime::map_backend_devices(inventory.devices, inventory.active), inventory.active);
        for (const DeviceDescription& d : ordered) {
            if (!fits(preference, exact_device, d)) continue;
            ExecutionCandidate c;
            c.device = inventory.devices[d.device_index].name;
            c.provider = d.provider;
            c.backend_kind = backend_kind_of(d.type);
            c.stable_id = d.stable_id;
            c.placement = d.gpu_class ? CandidatePlacement::FullDevice : CandidatePlacement::CpuOnly;
            candidates.push_back(std::move(c));
        }
        if (candidates.empty()) {
            return std::unexpected(
                ExecutionCandidateError{ExecutionCandidateError::NoCandidateForIntent{placement_preference_text(preference, exact_device)}});
        }
        return candidates;
    }
};

}  // namespace

std::string placement_preference_text(PlacementPreference preference, std::string_view exact_device) {
    switch (preference) {
        case PlacementPreference::Auto: return "Auto";
        case PlacementPreference::CpuOnly: return "CpuOnly";
        case PlacementPreference::AcceleratedOnly: return "AcceleratedOnly";
        case PlacementPreference::ConstrainedAcceleratedOnly: return "ConstrainedAcceleratedOnly";
        case PlacementPreference::Exact: return fmt::format("Exact({})", exact_device);
    }
    return "Auto";
}

ExecutionInventory list_execution_inventory() {
    return {ggml_runtime::enumerate_backend_devices(), ggml_runtime::active_accelerator_provider()};
}

std::shared_ptr<const BackendPlacementResolver> default_backend_placement_resolver() {
    return std::make_shared<const DefaultPlacementResolver>();
}

}  // namespace vestral::registry
