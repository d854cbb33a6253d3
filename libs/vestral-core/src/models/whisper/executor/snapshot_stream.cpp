/*
 * Starts a live transcription session whose results come from decoding the audio through the
 * executor's own request path. The registry's session request is split into a snapshot state and a
 * set of start settings. The state is wrapped, with a share of the executor, in the callback that
 * the shared streaming worker calls for each snapshot.
 */
#include "models/whisper/executor/snapshot_stream.h"

namespace vestral::models::whisper {

streaming::SnapshotDecodeCallback whisper_snapshot_decode(std::shared_ptr<const WhisperGgmlExecutor> executor,
                                                          registry::SnapshotRequestState state) {
    state.executor_id = kWhisperStreamingExecutorId;
    // The last argument selects snapshot mode. Both fields must be set before state is moved into
    // the returned callback, which reads it unchanged for every snapshot.
    state.family_request = [executor](const registry::RequestExecutionPlan& plan) { return whisper_execute(*executor, plan, true); };
    // The decode kind is ignored, so each kind runs the same request.
    return [state = std::move(state)](const audio::AudioBuffer& audio, const std::optional<std::string>& context, streaming::SnapshotDecodeKind) {
        return registry::run_snapshot_request(state, audio, context);
    };
}

std::expected<std::unique_ptr<streaming::SnapshotStreamingWorker>, registry::ExecutorBindingError> start_whisper_snapshot_session(
    std::shared_ptr<const WhisperGgmlExecutor> executor, registry::SnapshotRequestState state, const streaming::StreamingStartRequest& request,
    streaming::MonotonicClock clock) {
    const streaming::StreamingFamily& family = *streaming::find_streaming_family("whisper");
    return streaming::start_snapshot_worker(family, family.options, request, whisper_snapshot_decode(std::move(executor), std::move(state)),
                                            std::move(clock));
}

std::expected<std::unique_ptr<streaming::SnapshotStreamingWorker>, registry::ExecutorBindingError> start_whisper_streaming_session(
    std::shared_ptr<const WhisperGgmlExecutor> executor, const registry::StreamingSessionRequest& request) {
    // The state built below dereferences the pack, so a request without one has to be refused
    // first.
    if (!request.pack) {
        return std::unexpected(registry::ExecutorBindingError{registry::ExecutorBindingError::ExecutorFailed{
            kWhisperStreamingExecutorId, request.adapter_route.adapter_id, "a live session needs the pack it decodes"}});
    }
    // The pack's source is cloned, which gives the session one of its own instead of the
    // request's.
    registry::SnapshotRequestState state{
        .options = request.options,
        .adapter_route = request.adapter_route,
        .pack = {registry::clone_runtime_source(request.pack->source), request.pack->index, request.pack->mapping},
        .placement_class = request.placement_class,
        .adapter_id = kWhisperAdapterId,
        .services = request.services,
        .session_plan = request.session_plan,
        .lane_key = request.lane_key,
    };
    // The adapter id is the request's own, unlike the constant put in the state, so a start for
    // another adapter can still be told apart.
    const streaming::StreamingStartRequest start{.session_id = request.session_id,
                                                 .adapter = std::string(request.adapter_route.adapter_id),
                                                 .architecture_id = request.architecture_id,
                                                 .partial_interval_override_ms = request.partial_interval_override_ms,
                                                 .partials_enabled = request.partials_enabled};
    // A request without a clock falls back to the system's monotonic one.
    return start_whisper_snapshot_session(std::move(executor), std::move(state), start,
                                          request.clock ? request.clock : streaming::system_monotonic_clock());
}

}  // namespace vestral::models::whisper
