/*
 * Resolves a placement request in two steps: pick device descriptions, then copy them into
 * entries. Accelerated kinds filter the list into pointers and pass them through append_entries,
 * which adds nothing when the support mask has no accelerated bits, so callers read an empty
 * result as a refusal. CPU entries come from plan_cpu_device, and an exact target goes through the
 * runtime's selector. The planner keeps no state between calls, and entry order follows the order
 * of the descriptions.
 */
#include "registry/placement_planner.h"

#include <algorithm>

#include "common/overloaded.h"

namespace vestral::registry {

namespace {

using ggml_runtime::BackendProvider;
using ggml_runtime::DeviceDescription;
using CandidateError = ExecutionCandidateError;

BackendDeviceKind backend_kind_of(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return BackendDeviceKind::Cpu;
        case GGML_BACKEND_DEVICE_TYPE_GPU: return BackendDeviceKind::Gpu;
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return BackendDeviceKind::IntegratedGpu;
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return BackendDeviceKind::Accelerator;
    }
    // There is no default case, so a device type not listed above ends up here as Unknown.
    return BackendDeviceKind::Unknown;
}

ExecutionCandidate entry_of(const DeviceDescription& d) {
    ExecutionCandidate c;
    c.device = d.stable_id;
    c.provider = d.provider;
    c.backend_kind = backend_kind_of(d.type);
    c.stable_id = d.stable_id;
    // An exactly addressable device is pinned by its physical key too, as its backend is found.
    if (d.exactly_addressable) c.lane = d.physical_key;
    // Placement follows gpu_class and not the device type, so the reported backend kind has no say
    // in it.
    c.placement = d.gpu_class ? CandidatePlacement::FullDevice : CandidatePlacement::CpuOnly;
    return c;
}

// An accelerator holds the whole graph when the runtime has accelerated placements.
void append_entries(const DeviceDescription& d, uint32_t support_mask, std::vector<ExecutionCandidate>& out) {
    // Shifting drops the low 16 bits: a mask of 0x00010001 leaves 1 and adds the device, while
    // 0x00000001 leaves 0 and adds nothing.
    if (d.gpu_class && (support_mask >> 16) != 0) out.push_back(entry_of(d));
}

// The pointers refer into the caller's vector, so they hold only while it lives unchanged; input
// order is kept.
std::vector<const DeviceDescription*> accelerated(const std::vector<DeviceDescription>& descriptions, auto keep) {
    std::vector<const DeviceDescription*> out;
    for (const auto& d : descriptions)
        if (d.gpu_class && keep(d)) out.push_back(&d);
    return out;
}

bool matches(const DeviceSelector& filter, const DeviceDescription& d) {
    return std::visit(Overloaded{[&](BackendProvider p) { return d.provider == p; },
                                 [&](HardwareVendor v) {
                                     // The vendor is compared by its numeric code. The first test
                                     // keeps a device of unknown class from matching a vendor,
                                     // whatever that vendor's code is.
                                     return d.device_class != ggml_runtime::kUnknownDeviceClass && d.device_class == static_cast<uint8_t>(v);
                                 }},
                      filter);
}

std::unexpected<CandidateError> refused(auto kind) { return std::unexpected(CandidateError{std::move(kind)}); }

}  // namespace

PlacementEntries plan_cpu_device(const std::vector<DeviceDescription>& descriptions) {
    auto selected = ggml_runtime::select_execution_target_device({ggml_runtime::DeviceTarget::Kind::Cpu}, descriptions);
    if (!selected) return refused(CandidateError::DeviceSelection{selected.error().to_string()});
    // Looks the selection up in the list again, among rows outside the GPU class, so the entry is
    // built from the listed row. With no such row the selected description itself is used; success
    // therefore gives exactly one entry.
    auto same = std::ranges::find_if(descriptions, [&](const DeviceDescription& d) {
        return !d.gpu_class && d.stable_id == selected->stable_id && d.device_index == selected->device_index;
    });
    return std::vector{entry_of(same != descriptions.end() ? *same : *selected)};
}

PlacementEntries plan_execution_placement(const PlacementRequest& request, uint8_t metal_policy, uint32_t support_mask,
                                          const std::vector<DeviceDescription>& descriptions) {
    using K = PlacementRequest::Kind;
    const bool cpu_supported = (support_mask & kCpuPlacementSupport) != 0;
    std::vector<ExecutionCandidate> entries;
    switch (request.kind) {
        case K::Cpu:
            if (!cpu_supported) return refused(CandidateError::UnsupportedPlacement{CandidatePlacement::CpuOnly});
            return plan_cpu_device(descriptions);
        case K::Auto: {
            // The Metal policy applies to Auto alone; AllAccelerated and Filtered keep Metal
            // devices whatever its value.
            const auto kept = accelerated(descriptions, [&](const DeviceDescription& d) {
                return metal_policy == 0 || (metal_policy == 1 && d.provider != BackendProvider::Metal);
            });
            for (const auto* d : kept) append_entries(*d, support_mask, entries);
            if (cpu_supported) {
                auto cpu = plan_cpu_device(descriptions);
                // A failed CPU lookup fails the whole request, even if accelerated entries were
                // already collected.
                if (!cpu) return cpu;
                entries.insert(entries.end(), cpu->begin(), cpu->end());
            }
            if (entries.empty()) return refused(CandidateError::NoCandidateForIntent{"Auto"});
            return entries;
        }
        case K::AllAccelerated: {
            const auto kept = accelerated(descriptions, [](const DeviceDescription&) { return true; });
            // Tested before the support mask, so a host with no accelerator gets the device error
            // even when the runtime has no accelerated placement either.
            if (kept.empty()) {
                return refused(CandidateError::DeviceSelection{ggml_runtime::ExecutionDeviceError{ggml_runtime::ExecutionDeviceErrorKind::AcceleratedUnavailable}.to_string()});
            }
            if ((support_mask >> 16) == 0) return refused(CandidateError::NoAcceleratedPlacement{});
            for (const auto* d : kept) append_entries(*d, support_mask, entries);
            if (entries.empty()) return refused(CandidateError::NoCandidateForIntent{"AllAccelerated"});
            return entries;
        }
        case K::Filtered: {
            const auto kept = accelerated(descriptions, [&](const DeviceDescription& d) { return matches(request.filter, d); });
            if (kept.empty()) return refused(CandidateError::NoDeviceMatches{request.filter});
            for (const auto* d : kept) append_entries(*d, support_mask, entries);
            // Devices did match here, so an empty list means the mask has no accelerated bits.
            if (entries.empty()) return refused(CandidateError::NoAcceleratedPlacementFor{request.filter});
            return entries;
        }
        // The other kinds return inside the switch; Exact leaves it and is resolved below.
        case K::Exact: break;
    }
    auto selected = ggml_runtime::select_execution_target_device(request.exact, descriptions);
    if (!selected) return refused(CandidateError::DeviceSelection{selected.error().to_string()});
    // Index, stable id and provider must all agree, so a row that shares just one or two of them
    // is not taken for the selected device.
    auto again = std::ranges::find_if(descriptions, [&](const DeviceDescription& d) {
        return d.device_index == selected->device_index && d.stable_id == selected->stable_id && d.provider == selected->provider;
    });
    if (again == descriptions.end()) return refused(CandidateError::InventoryChanged{selected->stable_id});
    append_entries(*again, support_mask, entries);
    // Nothing was added because the row is outside the GPU class or the mask has no accelerated
    // bits.
    if (entries.empty()) return refused(CandidateError::NoAcceleratedPlacementForProvider{again->provider});
    return entries;
}

}  // namespace vestral::registry
