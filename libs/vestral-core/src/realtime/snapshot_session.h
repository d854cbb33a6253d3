/*
 * Declares a live session that is handed its decode worker at construction and answers each
 * operation with a batch of events or an error. The session core goes to the constructor
 * separately, while the parts struct bundles the worker with the identifiers, the clock and the
 * text processor slot.
 */
#pragma once
// A live session around a streaming worker: every operation runs on the caller's thread and
// returns the events that became due, in production order.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "realtime/session_events.h"
#include "registry/decode_worker.h"

namespace vestral::realtime {

struct SnapshotSessionParts {
    // A view that owns no characters: the string behind it must stay alive for as long as the view
    // is read.
    std::string_view driver_id;
    std::string adapter_id;
    std::unique_ptr<streaming::StreamingDecodeWorker> worker;
    SessionClock clock;
    std::shared_ptr<streaming::FinalTextProcessorSlot> final_text_processor;
};

class SnapshotStreamingSession : public LiveSessionEvents {
public:
    SnapshotStreamingSession(SessionCore core, SnapshotSessionParts parts);

    SessionEvents push_audio(const RealtimeAudioFrame& frame) override;
    SessionEvents poll_events() override;
    SessionEvents flush_events() override;
    std::expected<void, execution::NativeAsrError> warm_up() override;
    // Shares its whole path with the private helper and differs only in the flag it passes.
    SessionEvents commit() override { return commit_with(true); }
    SessionEvents reset() override;
    SessionEvents finish_input() override;
    SessionEvents close() override;
    SessionEvents cancel() override;

private:
    SessionEvents commit_with(bool final_processing);
    Status restart_after_utterance(std::vector<RealtimeEvent>& out);
    execution::NativeAsrError worker_failure(const registry::ExecutorBindingError& error) const;

    std::unique_ptr<streaming::StreamingDecodeWorker> worker_;
};

}  // namespace vestral::realtime
