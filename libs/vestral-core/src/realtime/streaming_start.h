#pragma once
// The last step of every family's live transcription start: the worker goes into a new session.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "realtime/snapshot_session.h"
#include "realtime/transducer_session.h"
#include "streaming/session_start.h"

namespace vestral::realtime {

// What the session takes from a start request besides the worker's fields.
struct StreamingSessionSettings {
    std::string model_id;
    std::optional<std::string> first_tag;
    std::optional<std::string> second_tag;
    uint8_t second_output = 0;
    uint8_t third_output = 0;
    RealtimeVadOptions vad;
    RealtimeVadPlacement vad_placement;
    RealtimeBufferConfig buffer;
    execution::NativeAsrSessionConfig limits;
    std::shared_ptr<streaming::FinalTextProcessorSlot> final_text_processor;
    SessionClock clock;  // stamps the creation times and every event
};

using StartedSession = std::expected<std::unique_ptr<SnapshotStreamingSession>, registry::ExecutorBindingError>;

// A refused configuration fails with the executor id, the request's adapter and the refusal.
StartedSession open_native_streaming_session(std::string_view executor_id, const streaming::StreamingStartRequest& request,
                                             StreamingSessionSettings settings,
                                             std::unique_ptr<streaming::StreamingDecodeWorker> worker);

using StartedTransducerSession = std::expected<std::unique_ptr<TransducerStreamingSession>, registry::ExecutorBindingError>;

// The same around a transducer's stream, which the session drives itself; ids carry the session's id.
StartedTransducerSession open_transducer_streaming_session(std::string_view executor_id, const streaming::StreamingStartRequest& request,
                                                           StreamingSessionSettings settings,
                                                           std::unique_ptr<streaming::TransducerStream> stream);

StartedSession start_snapshot_streaming_session(const streaming::StreamingFamily& family,
                                                const streaming::SnapshotStreamingOptions& options,
                                                const streaming::StreamingStartRequest& request, streaming::SnapshotDecodeCallback decode,
                                                streaming::MonotonicClock monotonic, StreamingSessionSettings settings);

StartedSession start_ctc_streaming_session(const streaming::StreamingFamily& family, const streaming::StreamingStartRequest& request,
                                           streaming::CtcPartialDecodeCallback partial_decode,
                                           streaming::CtcFinalDecodeCallback final_decode, streaming::MonotonicClock monotonic,
                                           StreamingSessionSettings settings);

}  // namespace vestral::realtime
