#pragma once
// Live transcription for CTC models: the last 30 s are decoded whole as a partial at an adaptive
// cadence, and the utterance with the family's full pipeline as the final. No decode takes more
// than 30 s: audio before the last 30 s is decoded for the final as it comes and let go.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "decoding/ctc_greedy.h"
#include "registry/executor_interface.h"
#include "streaming/utterance_worker.h"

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
    uint64_t min_samples = 1;  // fewer held samples wait for more audio
};

class CtcFrameStreamingWorker final : public UtteranceWorker {
public:
    explicit CtcFrameStreamingWorker(CtcWorkerSettings settings);

    WorkerStatus warm_up() override;
    void reset() override;
    WorkerResult finish() override;

private:
    WorkerResult partial_step() override;
    bool below_min_samples() const;
    // Decodes for the final, and lets go, the audio a partial no longer sees, a window at a time,
    // once two windows are held; a window whose decode fails once pushes take no more is let go
    // without its text.
    WorkerStatus decode_past_windows();
    AudioSpan utterance_span() const;

    CtcWorkerSettings settings_;
    uint64_t utterance_counter_ = 0;
    std::string past_text_;                      // the final's text of the audio let go
    std::optional<uint64_t> utterance_start_ms_;  // once audio was let go
};

}  // namespace vestral::streaming
