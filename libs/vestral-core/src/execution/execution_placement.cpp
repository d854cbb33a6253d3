/*
 * Judges from an attempt's telemetry whether its graph nodes ran where the lane promised. Node
 * counts per backend name are mapped to providers, then sorted into nodes on the selected provider
 * and foreign ones. Passing takes both at least one node on the provider and no foreign backend;
 * otherwise the failure lists the counts that were seen.
 */
#include "execution/execution_placement.h"

#include <fmt/format.h>

#include <limits>

#include "execution/exact_backend_check.h"

namespace vestral::execution {

namespace {

using ggml_runtime::BackendProvider;

// Every backend with its node count, "name=nodes" joined by ", ".
std::string observed_backends(const std::map<std::string, uint64_t>& nodes) {
    std::string text;
    for (const auto& [backend, count] : nodes) {
        if (!text.empty()) text += ", ";
        text += fmt::format("{}={}", backend, count);
    }
    return text.empty() ? "no backend nodes" : text;
}

}  // namespace

std::optional<ggml_runtime::StageFailure> observe_execution_placement(BackendProvider provider, LanePlacement placement,
                                                                      const ggml_runtime::TelemetrySummary& telemetry) {
    if (placement == LanePlacement::CpuOnly) return std::nullopt;
    if (telemetry.direct_computes == 0 && telemetry.scheduler_computes == 0) return std::nullopt;
    // Accelerator and unknown providers cannot be recognised by a backend's name: nothing counts as theirs.
    const bool nameable = provider != BackendProvider::Accelerator && provider != BackendProvider::Unknown;
    // With 40 nodes on the provider and 5 on the CPU, a Hybrid lane passes, while under FullDevice
    // the CPU entry is foreign and the attempt fails.
    uint64_t on_provider = 0;
    bool foreign = false;
    for (const auto& [backend, nodes] : telemetry.count_map_a) {
        const BackendProvider p = ggml_runtime::parse_backend_provider(backend);
        if (nameable && p == provider) {
            // Saturates instead of wrapping, because a sum that wrapped to 0 would read as no work
            // on the provider.
            on_provider = on_provider > std::numeric_limits<uint64_t>::max() - nodes ? std::numeric_limits<uint64_t>::max()
                                                                                     : on_provider + nodes;
        } else if (p != BackendProvider::Cpu || placement == LanePlacement::FullDevice) {
            // The entry's presence is enough: its node count is not looked at.
            foreign = true;
        }
    }
    if (on_provider != 0 && !foreign) return std::nullopt;
    return ggml_runtime::StageFailure{
        kExecutionPlacementStage,
        fmt::format("selected provider {} with {} placement observed {}", ggml_runtime::backend_provider_label(provider),
                    lane_placement_name(static_cast<uint8_t>(placement)), observed_backends(telemetry.count_map_a)),
        kPlacementViolationClass};
}

}  // namespace vestral::execution
