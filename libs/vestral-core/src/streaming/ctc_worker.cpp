#include "streaming/ctc_worker.h"

namespace vestral::streaming {

CtcFrameStreamingWorker::CtcFrameStreamingWorker(CtcWorkerSettings settings)
    : UtteranceWorker(settings.identity, settings.session_id,
                      {std::nullopt, settings.partial_interval_override_ms.value_or(kCtcDefaultIntervalMs), 0, 0}),
      settings_(std::move(settings)) {
    name_utterance(utterance_counter_, utterance_counter_);
}

bool CtcFrameStreamingWorker::below_min_samples() const { return audio_.samples.size() < settings_.min_samples; }

WorkerResult CtcFrameStreamingWorker::partial_step() {
    UpdateList updates;
    if (below_min_samples()) return updates;
    const auto end = due_partial_end(settings_.partials_enabled);
    if (!end) return updates;
    const auto started = settings_.clock();
    auto decoded = settings_.partial_decode(tail_window(audio_, kCtcPartialWindowMs));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto update = make_stream_update(state_, audio_, decoded->text, false)) updates.push_back(std::move(*update));
    cadence_.record(*end, settings_.clock() - started);
    return updates;
}

WorkerResult CtcFrameStreamingWorker::finish() {
    UpdateList updates;
    if (audio_.samples.empty() || state_.finished) return updates;
    if (below_min_samples()) return last_partial_as_final();
    auto decoded = settings_.final_decode(whole_audio(audio_));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto update = make_stream_update(state_, audio_, decoded->text, true)) updates.push_back(std::move(*update));
    return updates;
}

WorkerStatus CtcFrameStreamingWorker::warm_up() { return decode_status(settings_.partial_decode(warm_up_silence())); }

void CtcFrameStreamingWorker::reset() {
    utterance_counter_ = saturating_increment(utterance_counter_);
    start_next_utterance(utterance_counter_, utterance_counter_);
}

}  // namespace vestral::streaming
