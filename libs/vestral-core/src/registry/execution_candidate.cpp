/*
 * Names a candidate's placement and device kind by using the enum value as a table index, so both
 * tables must keep the order of their enums.
 */
#include "registry/execution_candidate.h"

#include <fmt/format.h>

namespace vestral::registry {

std::string_view candidate_placement_name(CandidatePlacement placement) {
    static constexpr std::string_view names[] = {"CpuOnly", "FullDevice", "Hybrid"};
    return names[static_cast<size_t>(placement)];
}

std::string backend_device_kind_name(const ExecutionCandidate& candidate) {
    static constexpr std::string_view names[] = {"Cpu", "Gpu", "IntegratedGpu", "Accelerator", "Meta"};
    // Must return before the lookup: the table has no entry for Unknown.
    if (candidate.backend_kind == BackendDeviceKind::Unknown) return fmt::format("Unknown({})", candidate.unknown_kind_code);
    return std::string(names[static_cast<size_t>(candidate.backend_kind)]);
}

}  // namespace vestral::registry
