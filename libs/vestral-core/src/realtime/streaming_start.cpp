/*
 * Turns a start request and its settings into a session that owns its decoder. The snapshot and
 * CTC starts build a worker first and then share one opening function, while the transducer start
 * receives a finished stream and adds a segment limit looked up by adapter. Both opening functions
 * build the session core before anything else, because that step fills in the clock which they
 * then move into the session. Settings travel by value and are used up piece by piece, so the core
 * takes the model id and tags and leaves the clock and text processor for the session.
 */
#include "realtime/streaming_start.h"

#include <algorithm>

#include "common/utc_timestamp.h"

namespace vestral::realtime {

namespace {

// The session core both kinds of session run on, the settings' clock filled in.
std::expected<SessionCore, registry::ExecutorBindingError> open_session_core(std::string_view executor_id,
                                                                            const streaming::StreamingStartRequest& request,
                                                                            StreamingSessionSettings& settings) {
    // Written back into the caller's settings, not into a local, because the opening functions
    // later move this same clock into the session. It must be set before the first call below,
    // since calling an empty std::function throws.
    if (!settings.clock) settings.clock = [] { return format_utc_timestamp_ms(); };
    RealtimeSessionConfig config;
    config.session_id = request.session_id;
    config.model_id = std::move(settings.model_id);
    config.created_at = settings.clock();
    config.first_tag = std::move(settings.first_tag);
    config.second_tag = std::move(settings.second_tag);
    config.vad = settings.vad;
    config.buffer = settings.buffer;
    config.partial_results = request.partials_enabled ? 1 : 0;
    config.second_output = settings.second_output;
    config.third_output = settings.third_output;
    // Two separate readings, taken left to right after the one for created_at, so the three stamps
    // may differ slightly when the clock advances between calls.
    SessionTimes times{settings.clock(), settings.clock()};
    auto core = start_native_streaming_session(std::move(config), settings.limits, std::move(times), settings.vad_placement);
    if (!core)
        return std::unexpected(registry::ExecutorBindingError{
            registry::ExecutorBindingError::ExecutorFailed{executor_id, request.adapter, core.error().to_string()}});
    return std::move(*core);
}

// A transducer's segments are as long as its family's window at most.
uint64_t family_window_ms(std::string_view adapter) {
    // The adapter is compared with each family's runtime_id, not with its executor id. An adapter
    // that matches no family is no error: the default options supply the window instead.
    const auto families = streaming::streaming_families();
    const auto it = std::ranges::find(families, adapter, &streaming::StreamingFamily::runtime_id);
    return (it == families.end() ? streaming::SnapshotStreamingOptions{} : it->options).max_window_ms;
}

}  // namespace

StartedSession open_native_streaming_session(std::string_view executor_id, const streaming::StreamingStartRequest& request,
                                             StreamingSessionSettings settings,
                                             std::unique_ptr<streaming::StreamingDecodeWorker> worker) {
    // When the core is refused, the worker parameter is destroyed on return, so a failed start
    // leaves no worker behind.
    auto core = open_session_core(executor_id, request, settings);
    if (!core) return std::unexpected(std::move(core.error()));
    // The clock may be moved only now, after the core has taken its readings. The adapter is
    // copied into a string the session parts own, while the executor id is passed on as a view.
    return std::make_unique<SnapshotStreamingSession>(
        std::move(*core), SnapshotSessionParts{executor_id, request.adapter, std::move(worker), std::move(settings.clock),
                                               std::move(settings.final_text_processor)});
}

StartedTransducerSession open_transducer_streaming_session(std::string_view executor_id, const streaming::StreamingStartRequest& request,
                                                           StreamingSessionSettings settings,
                                                           std::unique_ptr<streaming::TransducerStream> stream) {
    auto core = open_session_core(executor_id, request, settings);
    if (!core) return std::unexpected(std::move(core.error()));
    // The session id is copied in as the id tag, so a session named abc gets utterance ids that
    // start with utt_abc and segment ids that start with seg_abc.
    return std::make_unique<TransducerStreamingSession>(
        std::move(*core), TransducerSessionParts{executor_id, request.adapter, std::move(stream), request.session_id, std::move(settings.clock),
                                                 std::move(settings.final_text_processor), family_window_ms(request.adapter)});
}

// Takes the window options from the caller instead of looking them up. A worker that fails to
// start returns its own error before the settings are touched, so no core is built and no clock is
// read.
StartedSession start_snapshot_streaming_session(const streaming::StreamingFamily& family,
                                                const streaming::SnapshotStreamingOptions& options,
                                                const streaming::StreamingStartRequest& request, streaming::SnapshotDecodeCallback decode,
                                                streaming::MonotonicClock monotonic, StreamingSessionSettings settings) {
    auto worker = streaming::start_snapshot_worker(family, options, request, std::move(decode), std::move(monotonic));
    if (!worker) return std::unexpected(std::move(worker.error()));
    return open_native_streaming_session(family.executor_id, request, std::move(settings), std::move(*worker));
}

// Same sequence as the snapshot start, but with separate callbacks for partial and final decoding
// and no options argument.
StartedSession start_ctc_streaming_session(const streaming::StreamingFamily& family, const streaming::StreamingStartRequest& request,
                                           streaming::CtcPartialDecodeCallback partial_decode,
                                           streaming::CtcFinalDecodeCallback final_decode, streaming::MonotonicClock monotonic,
                                           StreamingSessionSettings settings) {
    auto worker = streaming::start_ctc_worker(family, request, std::move(partial_decode), std::move(final_decode), std::move(monotonic));
    if (!worker) return std::unexpected(std::move(worker.error()));
    return open_native_streaming_session(family.executor_id, request, std::move(settings), std::move(*worker));
}

}  // namespace vestral::realtime
