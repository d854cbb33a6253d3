#pragma once
// The placement check of a finished candidate attempt: its graphs must have run on the selected
// provider, and nowhere else but, for a hybrid lane, on the CPU.
#include <optional>

#include "ggml_runtime/backend_provider.h"
#include "ggml_runtime/execution_telemetry.h"
#include "memory_admission/execution_lane_key.h"
#include "runtime_vocabulary/stage_failure.h"

namespace vestral::execution {

inline constexpr const char* kExecutionPlacementStage = "execution-placement";
inline constexpr uint8_t kPlacementViolationClass = 3;

// None for a CpuOnly lane, for an attempt that computed nothing, and for one that passed.
std::optional<ggml_runtime::StageFailure> observe_execution_placement(ggml_runtime::BackendProvider provider,
                                                                      LanePlacement placement,
                                                                      const ggml_runtime::TelemetrySummary& telemetry);

}  // namespace vestral::execution
