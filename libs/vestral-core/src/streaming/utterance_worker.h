#pragma once
// What the snapshot and the CTC worker share: the audio of the current utterance, its text state
// and identifiers, and the partial cadence. Frames go to the accumulator; polls and flushes run
// the worker's partial step alike. A poll lets go of the audio of past windows, so no more than two
// windows are held after it; a push takes no more once three are held, so a caller that never
// polls, or a decode that keeps failing, holds no more than three windows and a frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "streaming/audio_accumulator.h"
#include "registry/decode_worker.h"
#include "streaming/partial_cadence.h"
#include "streaming/stream_update.h"

namespace vestral::streaming {

class UtteranceWorker : public StreamingDecodeWorker {
public:
    WorkerStatus push_frame(const realtime::RealtimeAudioFrame& frame) final;
    WorkerResult poll_partial() final { return partial_step(); }
    WorkerResult flush_partial() final { return partial_step(); }
    // The samples of the current utterance the worker holds: what its memory grows with.
    size_t held_samples() const { return audio_.samples.size(); }

protected:
    // The identifiers start as the bases themselves; `window_samples` is the most one decode takes.
    UtteranceWorker(WorkerIdentity identity, std::string_view session_id, PartialCadence cadence, uint64_t window_samples);

    virtual WorkerResult partial_step() = 0;

    // The end of the held audio when a partial decode is due: partials on, the utterance not
    // finished, audio held and the cadence's wait over.
    std::optional<uint64_t> due_partial_end(bool partials_enabled) const;
    // Two windows are held in an unfinished utterance: the older is decoded and let go.
    bool holds_past_window() const;
    // A push takes no more audio: a past window whose decode fails is let go rather than tried again.
    bool full() const;

    // Names the utterance and its segment after their counters.
    void name_utterance(uint64_t item_counter, uint64_t segment_counter);
    // Drops the utterance's audio and text, restores the starting cadence and names the next one.
    void start_next_utterance(uint64_t item_counter, uint64_t segment_counter);
    // An utterance too short to decode ends in its last partial, if it had one, over `span`.
    UpdateList last_partial_as_final(AudioSpan span);

    WorkerIdentity identity_;
    uint64_t window_samples_;
    StreamingAudioAccumulator audio_;
    PartialCadence starting_cadence_;
    PartialCadence cadence_;
    UpdateState state_;
    std::string item_base_;
    std::string segment_base_;
};

// A decode's result reduced to whether it succeeded, as a warm-up reports it.
template <class T>
WorkerStatus decode_status(std::expected<T, registry::ExecutorBindingError> decoded) {
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return {};
}

}  // namespace vestral::streaming
