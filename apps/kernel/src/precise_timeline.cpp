#include "precise_timeline.h"

#include <algorithm>
#include <cmath>

#include "ascii_words.h"
#include "ggml_runtime/runner_options.h"
#include "kernel_limits.h"
#include "timeline_windows.h"
#include "transcript_timeline.h"
#include "transcription_jobs.h"
#include "windowed_audio.h"

namespace vestral::kernel {
namespace {

constexpr std::string_view kCanceledAlignText = "the precise timeline was canceled";
constexpr std::string_view kAlignStage = "align";

// Every word placed or not, in seconds of the whole audio.
struct PlacedWords {
    decoding::WordAlignment placed;
    std::size_t unplaced = 0;
    double duration = 0;
};

// The words of every segment in one list, where each segment's begin, and the segments' times
// when they are ordered (else none).
struct TranscriptWords {
    std::vector<decoding::AlignmentWord> words;
    std::vector<std::size_t> first_word;
    std::vector<TimedSpan> spans;
};

TranscriptWords transcript_words(const TimelineTranscript& transcript) {
    TranscriptWords out;
    const bool timed = has_ordered_times(transcript);
    for (const auto& s : transcript.segments) {
        out.first_word.push_back(out.words.size());
        if (timed) out.spans.push_back({*s.start, *s.end});
        auto words = decoding::alignment_words(s.text);
        out.words.insert(out.words.end(), words.begin(), words.end());
    }
    return out;
}

TimelineFailure empty_transcript() { return {422, std::string(decoding::kEmptyAfterNormalizationText)}; }

TimelineFailure canceled_alignment() { return {409, std::string(kCanceledAlignText)}; }

// An audio read that failed: stopped by the run's cancel, or the file's fault.
TimelineFailure audio_failure(const TimelineRun& run, std::string text) {
    if (ggml_runtime::cancel_requested(run.cancel)) return canceled_alignment();
    return {400, std::move(text)};
}

// By the segments' times, else by the audio's decoded length: a declared one may be guessed from
// the first frames' bit rate, and windows past the audio's end leave their words unaligned.
std::expected<std::vector<AlignWindow>, TimelineFailure> plan_windows(const TimelineTranscript& transcript, const TranscriptWords& words,
                                                                      const TimelineRun& run) {
    if (has_ordered_times(transcript)) return timed_windows(words.spans, words.first_word, words.words);
    auto seconds = media_seconds(run.media, run.max_seconds, run.cancel);
    if (!seconds) return std::unexpected(audio_failure(run, std::move(seconds.error())));
    return untimed_windows(*seconds, words.words);
}

std::expected<PlacedWords, TimelineFailure> place_words(const TimelineTranscript& transcript, const TranscriptWords& all,
                                                        TimelineAligner& aligner, const TimelineRun& run) {
    // Before the media is opened: a job withdrawn from the queue runs on a connection's thread, and
    // the windows of an untimed transcript may need the file decoded through.
    if (ggml_runtime::cancel_requested(run.cancel)) return std::unexpected(canceled_alignment());
    if (auto placed = aligner.place(run.execution_target); !placed) return std::unexpected(std::move(placed.error()));
    auto audio = WindowedAudio::open(run.media, run.max_seconds, run.cancel);
    if (!audio) return std::unexpected(TimelineFailure{400, std::move(audio.error())});
    auto planned = plan_windows(transcript, all, run);
    if (!planned) return std::unexpected(std::move(planned.error()));
    const std::vector<AlignWindow>& windows = *planned;
    const std::span<const decoding::AlignmentWord> words = all.words;
    PlacedWords out{decoding::WordAlignment(words.size()), 0, 0};
    for (std::size_t w = 0; w < windows.size(); ++w) {
        // A transcription's pause holds here too, between windows, as it does in the decode.
        if (!wait_while_paused(run.job_id, run.cancel)) return std::unexpected(canceled_alignment());
        if (run.job_id) transcription_jobs().report_stage(*run.job_id, std::string(kAlignStage), w, windows.size());
        const AlignWindow& window = windows[w];
        auto samples = audio->read(window.start, window.end);
        if (!samples) return std::unexpected(audio_failure(run, std::move(samples.error())));
        // Words whose times begin past the audio's end are interpolated: the end of a window's
        // leading pad is too little audio to align them by.
        const double heard_until = window.start + static_cast<double>(samples->size()) / kDecodeSampleRate;
        if (samples->empty() || (window.start > 0 && heard_until <= window.start + kWindowPadSeconds)) continue;
        const double first_sample = std::round(window.start * kDecodeSampleRate);
        const double offset = first_sample / kDecodeSampleRate;
        // The audio ends before the words' times do: they may be too many for what is left of it.
        const bool cut_short = first_sample + static_cast<double>(samples->size()) <
                               std::round((window.end - kWindowPadSeconds) * kDecodeSampleRate);
        const auto heard = static_cast<float>(static_cast<double>(samples->size()) / kDecodeSampleRate);
        auto aligned = aligner.align(words.subspan(window.first_word, window.word_count), std::move(*samples), transcript.language);
        if (!aligned && aligned.error().too_little_audio && cut_short) continue;  // interpolated, as above
        if (!aligned) return std::unexpected(std::move(aligned.error()));
        for (std::size_t i = 0; i < window.word_count; ++i) {
            auto& span = (*aligned)[i];
            // An aligner may place a word past the audio it was given (the classes of a forced
            // aligner reach past a short window): one starting there is interpolated, as above,
            // and one running past it ends with it.
            if (!span || !(span->start < heard)) continue;
            span->end = std::min(span->end, heard);
            span->start += static_cast<float>(offset);
            span->end += static_cast<float>(offset);
            out.placed[window.first_word + i] = span;
        }
    }
    keep_spoken_order(out.placed, run_starts(all.spans, all.first_word));
    if (run.job_id) transcription_jobs().report_stage(*run.job_id, std::string(kAlignStage), windows.size(), windows.size());
    auto seconds = audio->seconds();
    if (!seconds) return std::unexpected(audio_failure(run, std::move(seconds.error())));
    out.duration = *seconds;
    for (const auto& span : out.placed) out.unplaced += span ? 0 : 1;
    return out;
}

FinishedTranscript timeline_transcript(const TimelineTranscript& transcript, const TranscriptWords& all, const PlacedWords& placed,
                                       bool keep_words) {
    const std::vector<decoding::AlignmentWord>& words = all.words;
    const std::vector<std::size_t>& first_word = all.first_word;
    const std::vector<config::WordTimestamp> timed =
        decoding::fill_unaligned_words(words, placed.placed, 0.0f, static_cast<float>(placed.duration));
    FinishedTranscript out;
    out.text = transcript.text;
    out.language = transcript.language;
    out.duration_seconds = static_cast<float>(placed.duration);
    float previous_end = 0;
    for (std::size_t k = 0; k < transcript.segments.size(); ++k) {
        const TimelineSegment& s = transcript.segments[k];
        const std::size_t end = k + 1 < first_word.size() ? first_word[k + 1] : words.size();
        config::Segment segment;
        segment.text = s.text;
        segment.speaker = s.speaker;
        segment.speaker_label = s.speaker_label;
        segment.speaker_person_id = s.speaker_person_id;
        segment.speaker_snapshot_label = s.speaker_snapshot_label;
        segment.words.assign(timed.begin() + static_cast<std::ptrdiff_t>(first_word[k]), timed.begin() + static_cast<std::ptrdiff_t>(end));
        if (!segment.words.empty()) {
            segment.start = segment.words.front().start;
            segment.end = segment.words.back().end;
        } else {
            // No word to time it by: its own times, else where the one before it ended, kept
            // between its neighbours' aligned times (its own are only approximate) and in the audio.
            const float next_start = end < timed.size() ? timed[end].start : static_cast<float>(placed.duration);
            const float last = std::max(previous_end, next_start);
            const auto within = [&](const std::optional<double>& own, float lowest, float fallback) {
                return own && std::isfinite(*own) ? std::clamp(static_cast<float>(std::clamp(*own, 0.0, placed.duration)), lowest, last) : fallback;
            };
            segment.start = within(s.start, previous_end, previous_end);
            segment.end = within(s.end, segment.start, segment.start);
        }
        previous_end = segment.end;
        out.segments.push_back(std::move(segment));
    }
    stamp_aligned_timeline(out, placed.unplaced, words.size());
    if (!keep_words) {
        for (auto& segment : out.segments) segment.words.clear();
    }
    return out;
}

}  // namespace

std::optional<TimelineFailure> refuse_timeline_words(const TimelineTranscript& transcript) {
    if (transcript_words(transcript).words.empty()) return empty_transcript();
    return std::nullopt;
}

std::expected<FinishedTranscript, TimelineFailure> align_timeline(const TimelineTranscript& transcript, TimelineAligner aligner,
                                                                  const TimelineRun& run) {
    const TranscriptWords words = transcript_words(transcript);
    if (words.words.empty()) return std::unexpected(empty_transcript());
    ggml_runtime::JobCancelTokenGuard cancel_guard(run.cancel);
    ggml_runtime::JobCpuThreadsGuard threads(run.inference_threads);
    auto placed = place_words(transcript, words, aligner, run);
    if (!placed) return std::unexpected(std::move(placed.error()));
    if (too_many_interpolated(placed->unplaced, words.words.size())) {
        // The vocabulary could not spell the words: another aligner may.
        if (auto other = aligner.next()) {
            auto retried = place_words(transcript, words, *other, run);
            if (retried && retried->unplaced < placed->unplaced) placed = std::move(retried);
        }
    }
    return timeline_transcript(transcript, words, *placed, run.word_timestamps);
}

std::expected<void, TimelineFailure> apply_timeline_precision(FinishedTranscript& transcript, TimelinePrecision precision,
                                                              std::optional<TimelineAligner> aligner, const KernelState& state,
                                                              const TimelineRun& run) {
    const bool approximate = transcript.timeline_quality != history::TimelineQuality::NativeReliable;
    if (precision == TimelinePrecision::Off || (precision == TimelinePrecision::Auto && !approximate)) return {};
    const TimelineTranscript words = timeline_transcript_of(transcript);
    if (refuse_timeline_words(words)) return {};  // nothing said, nothing to place
    if (!aligner) aligner = TimelineAligner::first(state);
    if (!aligner) return {};
    auto aligned = align_timeline(words, std::move(*aligner), run);
    if (!aligned) {
        if (precision == TimelinePrecision::Always) return std::unexpected(std::move(aligned.error()));
        return {};
    }
    transcript.segments = std::move(aligned->segments);
    transcript.timeline_quality = aligned->timeline_quality;
    transcript.subtitle_cues = std::move(aligned->subtitle_cues);
    transcript.timeline_degraded_reason = std::move(aligned->timeline_degraded_reason);
    return {};
}

KernelResponse precise_timeline(const KernelState& state, const PreciseTimelineForm& form) {
    auto transcript = read_timeline_transcript(form.transcript_json);
    if (!transcript) return error_response(400, transcript.error());
    if (auto refused = refuse_timeline_words(*transcript)) return error_response(refused->status, refused->message);
    if (auto named = named_language(form.language)) transcript->language = std::move(named);
    TimelineRun run;
    run.execution_target = preferred_execution_target(state.home);
    if (form.execution_target) {
        auto parsed = config::parse_execution_target(*form.execution_target);
        if (!parsed) return error_response(400, parsed.error());
        run.execution_target = std::move(*parsed);
    }
    auto aligner = TimelineAligner::first(state);
    if (!aligner) return error_response(503, kNoAlignerText);
    run.media = form.file.bytes;
    run.max_seconds = static_cast<double>(max_media_duration(state.home).count());
    run.inference_threads = preferred_inference_threads(state.home);
    run.word_timestamps = form.word_timestamps.value_or(true);
    run.cancel = ggml_runtime::new_job_cancel_token();
    auto work = std::make_shared<DeferredWork>();
    work->cancel = run.cancel;
    work->run = [transcript = std::move(*transcript), aligner = std::move(*aligner), run = std::move(run)]() -> KernelResponse {
        auto aligned = align_timeline(transcript, aligner, run);
        if (!aligned) return error_response(aligned.error().status, aligned.error().message);
        RenderedTranscript rendered = render_transcript(*aligned, config::ResponseFormat::VerboseJson);
        return KernelResponse{200, std::move(rendered.content_type), std::move(rendered.body), {}};
    };
    KernelResponse deferred;
    deferred.deferred = std::move(work);
    return deferred;
}

}  // namespace vestral::kernel
