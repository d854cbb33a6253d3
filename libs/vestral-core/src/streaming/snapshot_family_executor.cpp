/*
 * Ties one family's identity to the registry's planning and the snapshot session start. Both
 * planning calls hand on the identity's states, and the pack plan sizes them through the family's
 * plan_from_metadata. A live session gets a callback into run_request, so its snapshots take the
 * same path as execute and differ in the RequestRun mark.
 */
#include "streaming/snapshot_family_executor.h"

#include <vector>

#include "streaming/snapshot_family_session.h"

namespace vestral::streaming {

std::expected<std::optional<registry::DecoderStatePlanner>, registry::ExecutorBindingError> SnapshotFamilyExecutor::decoder_state_planner(
    const registry::AdapterRoute& route) const {
    return registry::executor_decoder_state_planner(*this, route, identity_.planning_family, {identity_.states.begin(), identity_.states.end()});
}

std::expected<registry::SharedDecoderStatePlan, registry::ExecutorBindingError> SnapshotFamilyExecutor::plan_decoder_state(
    const registry::AdapterRoute& route, const registry::DecoderStatePlanRequest& request) const {
    return registry::plan_decoder_state_from_pack(identity_.executor_id, route, request, identity_.states,
                                                  [&](const ggml_runtime::GgufMetadata& metadata) { return plan_from_metadata(metadata, request); });
}

// Each snapshot re-decodes the audio heard so far as one request of this executor.
std::expected<std::unique_ptr<registry::StreamingSession>, registry::ExecutorBindingError> SnapshotFamilyExecutor::start_session(
    const registry::StreamingSessionRequest& request) const {
    // The callback shares ownership, so the executor lives as long as a session can still decode.
    // This throws std::bad_weak_ptr unless a shared_ptr already owns the executor.
    auto self = shared_from_this();
    return start_snapshot_family_session(
        {identity_.streaming_family, identity_.streaming_executor_id, identity_.adapter_id,
         [self](const registry::RequestExecutionPlan& plan) { return self->run_request(plan, RequestRun::Snapshot); }},
        request);
}

}  // namespace vestral::streaming
