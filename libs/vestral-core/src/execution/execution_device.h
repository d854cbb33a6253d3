#pragma once
// Which device a graph stage runs on: the thread's device lane when it has one, else its graph
// backend choice, each answered for the stage's own coarse backend (CPU, Metal or generic GPU).
#include <expected>
#include <optional>
#include <string>

#include "execution/execution_route.h"
#include "ggml_runtime/graph_error.h"
#include "ggml_runtime/thread_graph_state.h"
#include "memory_admission/execution_lane_key.h"
#include "memory_admission/execution_scope_reads.h"

namespace vestral::execution {

inline constexpr const char* kIncompatibleCandidateLane = "execution candidate lane is incompatible with resolved backend/placement";

// The resolved route of an execution candidate and the placement it was chosen for.
struct CandidateLane {
    ResolvedExecutionRoute route;
    LanePlacement placement = LanePlacement::CpuOnly;
};

ResolvedDeviceKey cpu_device_key();

// K's device for the given backend and placement, except that a CPU stage on a CpuOnly placement
// takes the CPU device.
ExecutionLaneKey coarse_cpu_execution_target(const ExecutionLaneKey& lane, LaneBackend backend, LanePlacement placement);

std::expected<ExecutionLaneKey, std::string> build_candidate_lane_key(const CandidateLane& candidate);

struct CandidateBackendChoice {
    ggml_runtime::LaneDevice graph_backend;
    std::optional<ExecutionLaneKey> device_lane;  // none for an incompatible candidate
};
CandidateBackendChoice candidate_lane_backend_choice(const CandidateLane& candidate);

}  // namespace vestral::execution
