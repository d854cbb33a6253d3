#pragma once
// Where a model runtime may run: a placement request resolved over the device descriptions (in the
// inventory's preference order) into the ordered entries its activation tries, or the reason none
// fits. Pure over the list it is given.
#include <cstdint>
#include <expected>
#include <vector>

#include "ggml_runtime/device_selection.h"
#include "registry/execution_candidate.h"
#include "registry/execution_candidate_error.h"

namespace vestral::registry {

struct PlacementRequest {
    enum class Kind : uint8_t { Auto, Cpu, AllAccelerated, Filtered, Exact };
    Kind kind = Kind::Auto;
    DeviceSelector filter = ggml_runtime::BackendProvider::Cuda;  // Filtered only
    ggml_runtime::DeviceTarget exact;                             // Exact only: one of the three Exact forms
};

// Bit 0: the runtime runs on the CPU; any bit above the low 16: it has accelerated placements.
inline constexpr uint32_t kCpuPlacementSupport = 1u;
inline constexpr uint32_t kAcceleratedPlacementSupport = 1u << 16;

// Metal policy: 0 keeps every accelerator for Auto, 1 all but Metal, anything else none.
using PlacementEntries = std::expected<std::vector<ExecutionCandidate>, ExecutionCandidateError>;

PlacementEntries plan_cpu_device(const std::vector<ggml_runtime::DeviceDescription>& descriptions);
PlacementEntries plan_execution_placement(const PlacementRequest& request, uint8_t metal_policy, uint32_t support_mask,
                                          const std::vector<ggml_runtime::DeviceDescription>& descriptions);

}  // namespace vestral::registry
