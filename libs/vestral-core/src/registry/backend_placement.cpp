/*
 * Turns a placement preference into ordered execution candidates. An inventory snapshot is mapped
 * and ordered, narrowed by the unpinned backend kind unless the request names an exact device, and
 * then given to the placement planner. The resolver holds no state, so its result depends on the
 * arguments alone.
 */
#include "registry/backend_placement.h"

#include <fmt/format.h>

#include "ggml_runtime/runner_options.h"
#include "registry/placement_planner.h"

namespace vestral::registry {

namespace {

using ggml_runtime::GraphBackendKind;

std::vector<ggml_runtime::DeviceDescription> ordered_devices(const ExecutionInventory& inventory) {
    return ggml_runtime::order_backend_devices(ggml_runtime::map_backend_devices(inventory.devices, inventory.active), inventory.active);
}

// The two accelerated preferences become the same request here; they differ only in the text that
// names them. Exact leaves the switch and is built below, since it alone carries a device id.
PlacementRequest request_of(PlacementPreference preference, std::string_view exact_device) {
    switch (preference) {
        case PlacementPreference::Auto: return {PlacementRequest::Kind::Auto};
        case PlacementPreference::CpuOnly: return {PlacementRequest::Kind::Cpu};
        case PlacementPreference::AcceleratedOnly:
        case PlacementPreference::ConstrainedAcceleratedOnly: return {PlacementRequest::Kind::AllAccelerated};
        case PlacementPreference::Exact: break;
    }
    return {PlacementRequest::Kind::Exact, {}, {ggml_runtime::DeviceTarget::Kind::ExactStableId, std::string(exact_device)}};
}

// Auxiliary runtimes hold their whole graph on any device, the CPU included.
class DefaultPlacementResolver final : public BackendPlacementResolver {
public:
    PlacementCandidates resolve_backend_placement(PlacementPreference preference, std::string_view exact_device,
                                                  const ExecutionInventory& inventory) const override {
        const bool pinned = preference == PlacementPreference::Exact;
        // Under an unpinned CPU kind even AcceleratedOnly becomes CpuOnly, so it is placed on the
        // CPU instead of ending with no candidate. An empty kind compares unequal and changes
        // nothing.
        if (!pinned && inventory.unpinned == GraphBackendKind::Cpu) preference = PlacementPreference::CpuOnly;
        // An exact request sees the full list, so a device that the unpinned kind would filter out
        // can still be pinned by id.
        const auto devices = pinned ? ordered_devices(inventory) : unpinned_devices(inventory);
        auto planned = plan_execution_placement(request_of(preference, exact_device), 0, kCpuPlacementSupport | kAcceleratedPlacementSupport, devices);
        // Only the no-candidate error is reworded to name the preference, for example "Exact(id)";
        // other planner errors pass through untouched. The preference may have been rewritten
        // above, in which case the text says "CpuOnly".
        if (!planned && std::holds_alternative<ExecutionCandidateError::NoCandidateForIntent>(planned.error().kind)) {
            return std::unexpected(ExecutionCandidateError{ExecutionCandidateError::NoCandidateForIntent{placement_preference_text(preference, exact_device)}});
        }
        return planned;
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
    // A backend setting that yields no value falls back to none, which leaves the device list
    // unfiltered.
    return {ggml_runtime::enumerate_backend_devices(), ggml_runtime::active_accelerator_provider(),
            ggml_runtime::env_ggml_backend().value_or(std::nullopt)};
}

std::vector<ggml_runtime::DeviceDescription> unpinned_devices(const ExecutionInventory& inventory) {
    auto devices = ordered_devices(inventory);
    if (const auto kind = inventory.unpinned) {
        std::erase_if(devices, [&](const ggml_runtime::DeviceDescription& d) {
            const bool metal = d.provider == ggml_runtime::BackendProvider::Metal;
            // Devices outside the GPU class always stay. With kind Metal, a GPU from another
            // provider gives false != true and is erased; with a kind that is neither Cpu nor
            // Metal, the Metal GPU gives true != false and is erased, while GPUs of every other
            // provider stay.
            return d.gpu_class && (*kind == GraphBackendKind::Cpu || metal != (*kind == GraphBackendKind::Metal));
        });
    }
    return devices;
}

std::shared_ptr<const BackendPlacementResolver> default_backend_placement_resolver() {
    return std::make_shared<const DefaultPlacementResolver>();
}

}  // namespace vestral::registry
