/*
 * Takes in audio frames for one utterance at a time, refuses them once three windows are held, and
 * tells a derived worker when a partial decode is due. The derived worker decodes in partial_step
 * and moves on with start_next_utterance, which clears the audio, cadence and text state together
 * so that nothing carries over into the next utterance.
 */
#include "streaming/utterance_worker.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/checked_math.h"

namespace vestral::streaming {

namespace {

constexpr uint64_t kMostHeldWindows = 3;

}  // namespace

// A window of zero becomes one sample; otherwise full() would be true with no audio held and every
// push would be refused.
UtteranceWorker::UtteranceWorker(WorkerIdentity identity, std::string_view session_id, PartialCadence cadence, uint64_t window_samples)
    : identity_(identity),
      window_samples_(std::max<uint64_t>(window_samples, 1)),
      starting_cadence_(cadence),
      cadence_(cadence),
      item_base_(fmt::format("utt_{}", session_id)),
      segment_base_(fmt::format("seg_{}", session_id)) {
    state_.item_id = item_base_;
    state_.segment_id = segment_base_;
}

WorkerStatus UtteranceWorker::push_frame(const realtime::RealtimeAudioFrame& frame) {
    if (full()) {
        // Dividing by 16 turns samples into milliseconds at 16 samples each, so 48,000 samples
        // read as 3000 ms.
        return std::unexpected(worker_error(
            identity_, fmt::format("live audio holds {} ms, the most it keeps until a poll decodes it", audio_.samples.size() / 16)));
    }
    return append_frame(audio_, frame, identity_);
}

bool UtteranceWorker::holds_past_window() const { return !state_.finished && audio_.samples.size() >= saturating_mul(window_samples_, 2); }

bool UtteranceWorker::full() const { return audio_.samples.size() >= saturating_mul(window_samples_, kMostHeldWindows); }

std::optional<uint64_t> UtteranceWorker::due_partial_end(bool partials_enabled) const {
    if (!partials_enabled || state_.finished || audio_.samples.empty()) return std::nullopt;
    // The end of the held audio is the time at which the next frame would start.
    const uint64_t end = audio_.next_start_ms.value_or(0);
    if (!cadence_.due(end)) return std::nullopt;
    return end;
}

void UtteranceWorker::name_utterance(uint64_t item_counter, uint64_t segment_counter) {
    state_.item_id = format_stream_id(item_base_, item_counter);
    state_.segment_id = format_stream_id(segment_base_, segment_counter);
}

void UtteranceWorker::start_next_utterance(uint64_t item_counter, uint64_t segment_counter) {
    audio_.clear();
    cadence_ = starting_cadence_;
    state_.start_utterance(format_stream_id(item_base_, item_counter), format_stream_id(segment_base_, segment_counter));
}

UpdateList UtteranceWorker::last_partial_as_final(AudioSpan span) {
    UpdateList updates;
    if (!state_.last_emitted_text) return updates;
    // The text is copied because state_, which holds it, goes into the same call.
    const std::string last = *state_.last_emitted_text;
    if (auto update = make_stream_update(state_, span, last, true)) updates.push_back(std::move(*update));
    return updates;
}

}  // namespace vestral::streaming
