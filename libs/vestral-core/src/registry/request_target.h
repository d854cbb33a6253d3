#pragma once
// Where one request runs: its execution target planned by the services' placement resolver over
// the process's devices, and the first planned entry entered as the calling thread's lane.
#include <expected>
#include <optional>
#include <string>

#include "config/transcript.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/thread_graph_state.h"
#include "registry/backend_placement.h"
#include "registry/executor_interface.h"

namespace vestral::registry {

// A device id pins that device Exact by its stable id.
PlacementPreference placement_preference_of(const config::ExecutionTarget& target);

// The entry the request runs on, or the resolver's refusal text (an Exact id that names no device
// lists what can be requested instead).
std::expected<ExecutionCandidate, std::string> resolve_request_target(const execution::NativeExecutionServices& services,
                                                                      const config::ExecutionTarget& target);

// The request's placement on the entry: a CPU entry's is the CPU, a Metal device's Metal, any other
// accelerator's the generic GPU.
ExecutionPlacement execution_placement_of(const ExecutionCandidate& entry);

// While it lives, the calling thread computes on the entry: a CPU entry on the coarse CPU target
// (the lane file requests share with live sessions), an accelerated one in its device's lane.
class RequestTargetLane {
public:
    RequestTargetLane(const execution::NativeExecutionServices& services, const ExecutionCandidate& entry);
    RequestTargetLane(const RequestTargetLane&) = delete;
    RequestTargetLane& operator=(const RequestTargetLane&) = delete;
    ~RequestTargetLane();

private:
    std::optional<execution::PreviousNativeExecutionScope> device_scope_;
    std::optional<ggml_runtime::LaneDevice> previous_backend_;
};

}  // namespace vestral::registry
