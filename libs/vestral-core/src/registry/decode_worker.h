#pragma once
// The contract between a live session and the worker that does its recognition: the session
// feeds frames and asks for updates; the worker decides when to decode and what to report.
#include <chrono>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "registry/audio_frame.h"
#include "registry/transcript_update.h"
#include "registry/executor_binding_error.h"

namespace vestral::streaming {

using UpdateList = std::vector<realtime::StreamingTranscriptUpdate>;
using WorkerResult = std::expected<UpdateList, registry::ExecutorBindingError>;
using WorkerStatus = std::expected<void, registry::ExecutorBindingError>;

// Injected so that cadence tests do not depend on how long a decode really takes.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock system_monotonic_clock();

// The streaming executor and the family runtime a worker belongs to; both are static texts.
struct WorkerIdentity {
    std::string_view executor_id;
    std::string_view runtime_id;
};

registry::ExecutorBindingError worker_error(const WorkerIdentity& identity, std::string reason);

class StreamingDecodeWorker {
public:
    virtual ~StreamingDecodeWorker() = default;
    virtual WorkerStatus push_frame(const realtime::RealtimeAudioFrame& frame) = 0;
    virtual WorkerResult poll_partial() = 0;
    virtual WorkerResult flush_partial() = 0;
    virtual WorkerStatus warm_up() = 0;
    virtual void reset() = 0;
    virtual WorkerResult finish() = 0;
    virtual bool finishes_input_itself() const { return false; }
    virtual WorkerResult take_pending_updates() { return UpdateList{}; }
    virtual WorkerStatus close() { return {}; }
};

}  // namespace vestral::streaming
