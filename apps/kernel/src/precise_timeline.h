#pragma once
// A precise timeline of a transcript the client holds: its words placed on the source audio by a
// forced aligner, window by window, the words no aligner could place interpolated between their
// neighbours, segment times taken from the words, and its subtitle cues. Also what a
// transcription asked for with `timeline_precision` runs after its decode.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/transcript.h"
#include "ggml_runtime/job_cancel.h"
#include "http_exchange.h"
#include "kernel_state.h"
#include "media_forms.h"
#include "timeline_aligner.h"
#include "timeline_transcript.h"
#include "transcript_render.h"

namespace vestral::kernel {

struct TimelineRun {
    std::string_view media;  // the source file, which outlives the run
    double max_seconds = 0;
    config::ExecutionTarget execution_target;
    std::optional<std::uint16_t> inference_threads;
    bool word_timestamps = true;        // the reply keeps each segment's words
    std::optional<std::string> job_id;  // the transcription whose progress shows the stage "align", and whose pause holds it
    ggml_runtime::JobCancelToken cancel;
};

// The refusal of a transcript without a word to align (422).
std::optional<TimelineFailure> refuse_timeline_words(const TimelineTranscript& transcript);

// Aligned by `aligner`; when more than a tenth of the words stay unplaced, the next candidate is
// tried once and the better timeline kept.
std::expected<FinishedTranscript, TimelineFailure> align_timeline(const TimelineTranscript& transcript, TimelineAligner aligner,
                                                                  const TimelineRun& run);

// A transcription's `timeline_precision`: off never aligns; auto aligns a timeline its model left
// approximate when an aligner exists, keeping the model's times when the alignment fails; always
// aligns with the aligner chosen before the run and fails with it.
enum class TimelinePrecision { Off, Auto, Always };
inline constexpr std::string_view kAlwaysWithoutAlignerText = "timeline_precision=always needs a forced aligner; none is installed";

std::expected<void, TimelineFailure> apply_timeline_precision(FinishedTranscript& transcript, TimelinePrecision precision,
                                                              std::optional<TimelineAligner> aligner, const KernelState& state,
                                                              const TimelineRun& run);

// POST /v1/audio/precise-timeline once its form is read: the checks, then the alignment on a
// job worker and its verbose_json reply.
KernelResponse precise_timeline(const KernelState& state, const PreciseTimelineForm& form);

}  // namespace vestral::kernel
