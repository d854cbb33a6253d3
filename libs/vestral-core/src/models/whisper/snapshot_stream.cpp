/*
 * Connects the Whisper executor to the streaming worker: each snapshot runs as a registry request
 * whose family callback calls the executor.
 */
#include "models/whisper/snapshot_stream.h"

namespace vestral::models::whisper {

streaming::SnapshotDecodeCallback whisper_snapshot_decode(std::shared_ptr<const WhisperGgmlExecutor> executor,
                                                          registry::SnapshotRequestState state) {
    // Both fields are overwritten whatever the caller put there. The callback captures the shared
    // pointer, so the executor lives as long as the returned decode function.
    state.executor_id = kWhisperStreamingExecutorId;
    state.family_request = [executor](const registry::RequestExecutionPlan& plan) { return whisper_execute(*executor, plan, true); };
    // The decode kind is left unnamed and unused, so every kind of snapshot is decoded the same
    // way.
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

}  // namespace vestral::models::whisper
