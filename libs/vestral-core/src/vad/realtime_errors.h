#pragma once
// Texts of the two ways opening an accelerated realtime VAD runtime fails: resolving an execution
// candidate, and activating the candidate for the auxiliary stage.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ggml_runtime/backend_provider.h"
#include "memory_admission/execution_memory_error.h"
#include "registry/execution_candidate.h"
#include "registry/model_errors.h"

namespace vestral::vad {

enum class HardwareVendor : uint8_t { Apple, Nvidia, Amd, Intel };

// A provider or a hardware vendor.
using DeviceSelector = std::variant<ggml_runtime::BackendProvider, HardwareVendor>;

struct ExecutionCandidateError {
    struct DeviceSelection { std::string text; };  // the execution-device error's own text
    struct UnsupportedPlacement { registry::CandidatePlacement placement; };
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

struct AuxiliaryStageFailure {
    std::string stage;
    registry::CandidateFailureClass failure;
    std::string place;
    std::string detail;
    std::optional<registry::StreamVadError> cause;
};

struct AuxiliaryActivationError {
    struct PinnedStageFailed { AuxiliaryStageFailure failure; };
    struct PlanExhausted { AuxiliaryStageFailure failure; };
    struct EmptyPlan { std::string stage; };
    std::variant<registry::StreamVadError, PinnedStageFailed, PlanExhausted, EmptyPlan> kind;
};

std::string wrap_stream_vad_error(const AuxiliaryActivationError& error);

}  // namespace vestral::vad
