/*
 * Holds a runner against the device pin and the lane placement of the calling thread, and returns
 * a refusal when they disagree. Both are read from thread state, so the answer is meaningful on
 * the thread whose lane the runner serves. The placement rule is tested first and the device
 * comparison second, and a refusal comes back as an error value.
 */
#include "execution/exact_backend_check.h"

#include <fmt/format.h>

#include <variant>

#include "execution/native_execution_scope.h"

namespace vestral::execution {

// A byte outside 0 to 2 still gives printable text, so messages can be built from unchecked
// placements.
const char* lane_placement_name(uint8_t placement) {
    switch (placement) {
        case 0: return "CpuOnly";
        case 1: return "FullDevice";
        case 2: return "Hybrid";
        default: return "None";
    }
}

std::expected<void, ggml_runtime::ExecutionDeviceError> check_exact_backend_match(ggml_runtime::GraphBackendKind runner_backend,
                                                                                  ggml_runtime::BackendProvider provider,
                                                                                  std::string_view device_name,
                                                                                  bool scheduler_backed) {
    using ggml_runtime::ExecutionDeviceError;
    using ggml_runtime::ExecutionDeviceErrorKind;
    const ggml_runtime::LaneDevice choice = ggml_runtime::current_thread_graph_backend();
    const auto* pin = std::get_if<ggml_runtime::ExactDevicePin>(&choice);
    if (pin == nullptr) return {};
    const bool cpu_runner = runner_backend == ggml_runtime::GraphBackendKind::Cpu;
    // The device comparison below skips CPU runners, so without this block a CPU runner on a
    // pinned full-device lane would pass.
    if (current_lane_placement() == static_cast<uint8_t>(LanePlacement::FullDevice)) {
        if (cpu_runner) return std::unexpected(ExecutionDeviceError{ExecutionDeviceErrorKind::Refused, "Exact FullDevice initialized a non-GPU runner"});
        if (scheduler_backed) {
            return std::unexpected(ExecutionDeviceError{ExecutionDeviceErrorKind::Refused, "Exact FullDevice initialized a scheduler-backed runner"});
        }
    }
    // Provider and stable id must both match: the same id under another provider is refused too. A
    // CPU runner that reaches this point is accepted whatever the pin names.
    if (!cpu_runner && (provider != pin->provider || device_name != pin->stable_id)) {
        return std::unexpected(ExecutionDeviceError{
            ExecutionDeviceErrorKind::Refused,
            fmt::format("exact backend mismatch: requested provider={} stable_id={}, actual provider={} stable_id={}",
                        ggml_runtime::backend_provider_label(pin->provider), pin->stable_id,
                        ggml_runtime::backend_provider_label(provider), device_name)});
    }
    return {};
}

}  // namespace vestral::execution
