/*
 * Produces partials from the last 30 s of held audio and a final that joins the text of windows
 * already let go with a decode of what remains. Each partial step first moves old windows out of
 * audio_ into past_text_, which finish then extends. reset clears this state before the next
 * utterance.
 */
#include "streaming/ctc_worker.h"

#include "decoding/text_join.h"

namespace vestral::streaming {

namespace {

// The family's safe span, what a partial sees: no decode takes more.
constexpr size_t kWindowSamples = kCtcPartialWindowMs * 16;

}  // namespace

// The base class is built before settings_, so it reads the identity and session id before
// settings is moved from.
CtcFrameStreamingWorker::CtcFrameStreamingWorker(CtcWorkerSettings settings)
    : UtteranceWorker(settings.identity, settings.session_id,
                      {std::nullopt, settings.partial_interval_override_ms.value_or(kCtcDefaultIntervalMs), 0, 0}, kWindowSamples),
      settings_(std::move(settings)) {
    name_utterance(utterance_counter_, utterance_counter_);
}

bool CtcFrameStreamingWorker::below_min_samples() const { return audio_.samples.size() < settings_.min_samples; }

WorkerStatus CtcFrameStreamingWorker::decode_past_windows() {
    // One window is 30000 * 16 = 480000 samples, and each round that goes on drops one from the
    // front.
    while (holds_past_window()) {
        auto decoded = settings_.final_decode(held_audio_range(audio_, 0, kWindowSamples));
        // A failed window is tried again at the next poll, unless no more audio can come in before it goes.
        if (!decoded && !full()) return std::unexpected(std::move(decoded.error()));
        if (decoded) decoding::append_text_piece(past_text_, decoded->text);
        // The start is read before trimming moves it, and only the first window let go sets the
        // utterance's start.
        const uint64_t start = held_audio_span(audio_).start_ms;
        if (!utterance_start_ms_) utterance_start_ms_ = start;
        trim_audio_before(audio_, start + kCtcPartialWindowMs);
        // With a full buffer the failed window is already dropped when its error is returned, so
        // the next call goes on with the following one.
        if (!decoded) return std::unexpected(std::move(decoded.error()));
    }
    return {};
}

AudioSpan CtcFrameStreamingWorker::utterance_span() const {
    AudioSpan span = held_audio_span(audio_);
    span.start_ms = utterance_start_ms_.value_or(span.start_ms);
    return span;
}

WorkerResult CtcFrameStreamingWorker::partial_step() {
    UpdateList updates;
    // Runs before the early returns below, so old audio is let go even when no partial is due.
    if (auto decoded = decode_past_windows(); !decoded) return std::unexpected(std::move(decoded.error()));
    if (below_min_samples()) return updates;
    const auto end = due_partial_end(settings_.partials_enabled);
    if (!end) return updates;
    const auto started = settings_.clock();
    auto decoded = settings_.partial_decode(tail_window(audio_, kCtcPartialWindowMs));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (auto update = make_stream_update(state_, utterance_span(), decoded->text, false)) updates.push_back(std::move(*update));
    // Recorded after a successful decode even if it gave no update; a failed decode leaves the
    // cadence as it was.
    cadence_.record(*end, settings_.clock() - started);
    return updates;
}

WorkerResult CtcFrameStreamingWorker::finish() {
    UpdateList updates;
    if (audio_.samples.empty() || state_.finished) return updates;
    if (below_min_samples()) return last_partial_as_final(utterance_span());
    // What is held, at most two windows, in equal windows: none of them short.
    std::string text = past_text_;
    // 45 s held, or 720000 samples, are decoded as two windows of 22.5 s rather than 30 s and 15
    // s. A failure returns with past_text_ unchanged, as the pieces are added to a copy.
    for (const SampleRange& window : equal_windows(audio_.samples.size(), kWindowSamples)) {
        auto decoded = settings_.final_decode(held_audio_range(audio_, window.begin, window.count));
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        decoding::append_text_piece(text, decoded->text);
    }
    if (auto update = make_stream_update(state_, utterance_span(), text, true)) updates.push_back(std::move(*update));
    return updates;
}

WorkerStatus CtcFrameStreamingWorker::warm_up() { return decode_status(settings_.partial_decode(warm_up_silence())); }

// Text or a start time left over here would leak into the next utterance's final and spans.
void CtcFrameStreamingWorker::reset() {
    past_text_.clear();
    utterance_start_ms_.reset();
    utterance_counter_ = saturating_increment(utterance_counter_);
    start_next_utterance(utterance_counter_, utterance_counter_);
}

}  // namespace vestral::streaming
