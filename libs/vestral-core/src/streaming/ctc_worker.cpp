#include "streaming/ctc_worker.h"

#include <fmt/format.h>

namespace vestral::streaming {

CtcFrameStreamingWorker::CtcFrameStreamingWorker(CtcWorkerSettings settings)
    : settings_(std::move(settings)),
      starting_cadence_{std::nullopt, settings_.partial_interval_override_ms.value_or(kCtcDefaultIntervalMs), 0, 0},
      cadence_(starting_cadence_),
      item_base_(fmt::format("utt_{}", settings_.session_id)),
      segment_base_(fmt::format("seg_{}", settings_.session_id)) {
    state_.item_id = format_stream_id(item_base_, 0);
    state_.segment_id = format_stream_id(segment_base_, 0);
}

WorkerStatus CtcFrameStreamingWorker::push_frame(const realtime::RealtimeAudioFrame& frame) {
    return append_frame(audio_, frame, settings_.identity);
}

WorkerResult CtcFrameStreamingWorker::partial_step() {
    UpdateList updates;
    if (!settings_.partials_enabled || state_.finished || audio_.samples.empty()) return updates;
    const uint64_t end = audio_.next_start_ms.value_or(0);
    if (!cadence_.due(end)) return updates;
    const auto started = settings_.clock();
    auto decoded = settings_.partial_decode(tail_window(audio_, kCtcPartialWindowMs));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto update = make_stream_update(state_, audio_, decoded->text, false)) updates.push_back(std::move(*update));
    cadence_.record(end, settings_.clock() - started);
    return updates;
}

WorkerResult CtcFrameStreamingWorker::finish() {
    UpdateList updates;
    if (audio_.samples.empty() || state_.finished) return updates;
    auto decoded = settings_.final_decode(whole_audio(audio_));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto update = make_stream_update(state_, audio_, decoded->text, true)) updates.push_back(std::move(*update));
    return updates;
}

WorkerStatus CtcFrameStreamingWorker::warm_up() {
    auto decoded = settings_.partial_decode(warm_up_silence());
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return {};
}

void CtcFrameStreamingWorker::reset() {
    audio_.clear();
    cadence_ = starting_cadence_;
    utterance_counter_ = saturating_increment(utterance_counter_);
    state_.start_utterance(format_stream_id(item_base_, utterance_counter_), format_stream_id(segment_base_, utterance_counter_));
}

}  // namespace vestral::streaming
