#pragma once
// Live transcription with Whisper: the shared snapshot worker re-decodes the audio heard so far,
// each snapshot through the executor's request path in snapshot mode, which never takes the
// unified runtime nor the serve-batch lane.
#include <expected>
#include <memory>

#include "models/whisper/executor/executor.h"
#include "registry/snapshot_request.h"
#include "streaming/session_start.h"

namespace vestral::models::whisper {

// One snapshot of a session: the registry's snapshot request over Whisper's request in snapshot
// mode; the executor is shared with the session for as long as the callback lives.
streaming::SnapshotDecodeCallback whisper_snapshot_decode(std::shared_ptr<const WhisperGgmlExecutor> executor,
                                                          registry::SnapshotRequestState state);

// The worker of a Whisper live session with the family's parameters (32 context words, 30 s
// window, a partial every 250 ms unless the request sets its own interval, the first after
// 800 ms). Another adapter than Whisper's runtime is refused with the driver's text.
std::expected<std::unique_ptr<streaming::SnapshotStreamingWorker>, registry::ExecutorBindingError> start_whisper_snapshot_session(
    std::shared_ptr<const WhisperGgmlExecutor> executor, registry::SnapshotRequestState state, const streaming::StreamingStartRequest& request,
    streaming::MonotonicClock clock);

// The registry's session start: the request's options, pack, placement, services, session plan
// and lane become every snapshot's request; its switches go to the worker.
std::expected<std::unique_ptr<streaming::SnapshotStreamingWorker>, registry::ExecutorBindingError> start_whisper_streaming_session(
    std::shared_ptr<const WhisperGgmlExecutor> executor, const registry::StreamingSessionRequest& request);

}  // namespace vestral::models::whisper
