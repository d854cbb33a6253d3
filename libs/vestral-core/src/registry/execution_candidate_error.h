#pragma once
// Why no execution candidate could be resolved for an auxiliary runtime's placement.
#include <cstdint>
#include <string>
#include <variant>

#include "ggml_runtime/backend_provider.h"
#include "memory_admission/execution_memory_error.h"
#include "registry/execution_candidate.h"

namespace vestral::registry {

enum class HardwareVendor : uint8_t { Apple, Nvidia, Amd, Intel };

// A provider or a hardware vendor.
using DeviceSelector = std::variant<ggml_runtime::BackendProvider, HardwareVendor>;

struct ExecutionCandidateError {
    struct DeviceSelection { std::string text; };  // the execution-device error's own text
    struct UnsupportedPlacement { CandidatePlacement placement; };
    struct NoAcceleratedPlacement {};
    struct NoAcceleratedPlacementForProvider { ggml_runtime::BackendProvider provider; };
    struct NoDeviceMatches { DeviceSelector selector; };
    struct NoAcceleratedPlacementFor { DeviceSelector selector; };
    struct NoCandidateForIntent { std::string preference; };  // the preference in its debug form
    struct InventoryChanged { std::string route; };
    std::variant<DeviceSelection, memory_admission::ExecutionMemoryError, UnsupportedPlacement, NoAcceleratedPlacement,
                 NoAcceleratedPlacementForProvider, NoDeviceMatches, NoAcceleratedPlacementFor, NoCandidateForIntent,
                 InventoryChanged>
        kind;
};

std::string fmt_execution_candidate_error(const ExecutionCandidateError& error);

}  // namespace vestral::registry
