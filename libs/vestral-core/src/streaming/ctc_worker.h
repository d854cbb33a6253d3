#pragma once
// Live transcription for CTC models: the last 30 s are decoded whole as a partial at an adaptive
// cadence, and the whole utterance once with the family's full pipeline as the final.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "decoding/ctc_greedy.h"
#include "registry/executor_interface.h"
#include "streaming/audio_accumulator.h"
#include "streaming/decode_worker.h"
#include "streaming/partial_cadence.h"
#include "streaming/stream_update.h"

namespace vestral::streaming {

using CtcPartialDecodeCallback =
    std::function<std::expected<decoding::CtcDecodeOutput, registry::ExecutorBindingError>(const audio::AudioBuffer& audio)>;
using CtcFinalDecodeCallback =
    std::function<std::expected<registry::TranscriptionResult, registry::ExecutorBindingError>(const audio::AudioBuffer& audio)>;

inline constexpr uint64_t kCtcDefaultIntervalMs = 150;
inline constexpr uint64_t kCtcPartialWindowMs = 30000;

struct CtcWorkerSettings {
    WorkerIdentity identity;
    std::string session_id;
    CtcPartialDecodeCallback partial_decode;
    CtcFinalDecodeCallback final_decode;
    MonotonicClock clock;
    std::optional<uint32_t> partial_interval_override_ms;
    bool partials_enabled = true;
};

class CtcFrameStreamingWorker final : public StreamingDecodeWorker {
public:
    explicit CtcFrameStreamingWorker(CtcWorkerSettings settings);

    WorkerStatus push_frame(const realtime::RealtimeAudioFrame& frame) override;
    WorkerResult poll_partial() override { return partial_step(); }
    WorkerResult flush_partial() override { return partial_step(); }
    WorkerStatus warm_up() override;
    void reset() override;
    WorkerResult finish() override;

private:
    WorkerResult partial_step();

    CtcWorkerSettings settings_;
    StreamingAudioAccumulator audio_;
    PartialCadence starting_cadence_;
    PartialCadence cadence_;
    std::string item_base_;
    std::string segment_base_;
    UpdateState state_;
    uint64_t utterance_counter_ = 0;
};

}  // namespace vestral::streaming
