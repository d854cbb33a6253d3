/*
 * Turns a request's execution target into a placement preference, has the services' placement
 * resolver plan it over the inventory, and takes the first planned entry. That entry then decides
 * both the placement class and the lane, which changes the calling thread's state on construction
 * and puts it back on destruction.
 */
#include "registry/request_target.h"

#include "common/assert.h"
#include "runtime_vocabulary/stage_failure.h"
#include "registry/candidate_activation.h"

namespace vestral::registry {

PlacementPreference placement_preference_of(const config::ExecutionTarget& target) {
    using Kind = config::ExecutionTarget::Kind;
    switch (target.kind) {
        case Kind::Auto: return PlacementPreference::Auto;
        case Kind::Cpu: return PlacementPreference::CpuOnly;
        case Kind::Accelerated: return PlacementPreference::AcceleratedOnly;
        case Kind::Device: return PlacementPreference::Exact;
    }
    // Reached only when `kind` holds a value outside the four enumerators; such a target is
    // treated as Auto.
    return PlacementPreference::Auto;
}

std::expected<ExecutionCandidate, std::string> resolve_request_target(const execution::NativeExecutionServices& services,
                                                                      const config::ExecutionTarget& target) {
    VESTRAL_ASSERT(services.placement_resolver() != nullptr, "execution services that run requests carry a placement resolver");
    auto planned = services.placement_resolver()->resolve_backend_placement(placement_preference_of(target), target.device_id,
                                                                            list_execution_inventory());
    if (!planned) return std::unexpected(fmt_execution_candidate_error(planned.error()));
    // The resolver gives at least one entry or refuses.
    return planned->front();
}

ExecutionPlacement execution_placement_of(const ExecutionCandidate& entry) {
    // Checked before the provider, so a CPU entry is Cpu whatever provider it names.
    if (entry.placement == CandidatePlacement::CpuOnly) return {PlacementClass::Cpu};
    return {entry.provider == ggml_runtime::BackendProvider::Metal ? PlacementClass::Metal : PlacementClass::Gpu};
}

RequestTargetLane::RequestTargetLane(const execution::NativeExecutionServices& services, const ExecutionCandidate& entry) {
    if (entry.placement == CandidatePlacement::CpuOnly) {
        // Keeps the backend that was set before, for the destructor to put back; `device_scope_`
        // stays empty on this path.
        previous_backend_ = ggml_runtime::swap_thread_graph_backend(ggml_runtime::CoarseTarget::CpuOnly);
        return;
    }
    device_scope_.emplace(execution::enter_candidate_execution_scope(services, candidate_lane(entry), ggml_runtime::current_failure_list()));
}

RequestTargetLane::~RequestTargetLane() {
    // Per-thread state is restored here, so the lane must be destroyed on the thread that built
    // it.
    device_scope_.reset();
    if (previous_backend_) ggml_runtime::set_thread_graph_backend(std::move(*previous_backend_));
}

}  // namespace vestral::registry
