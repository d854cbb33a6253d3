/*
 * Decodes the held audio again and again and turns the text into partials and finals. A partial
 * step first cuts windows that are past due, and only if none gave text does it decode the tail,
 * commit its stable sentences and send the rest as a partial. finish closes the utterance from the
 * last partial decode if nothing has changed, or else decodes what is held. These paths share the
 * held audio, the last committed text with its end time, and the flag saying that the audio
 * repeats that text, so trimming audio and setting the flag belong together.
 */
#include "streaming/snapshot_worker.h"

#include <algorithm>
#include <array>

#include "common/checked_math.h"
#include "common/unicode_trim.h"
#include "decoding/text_join.h"
#include "streaming/committed_text.h"

namespace vestral::streaming {

namespace {

constexpr uint64_t kStableMarginMs = 1500;
constexpr uint64_t kMinSegmentMs = 800;
constexpr uint64_t kUnpunctuatedCommitMs = 12000;
constexpr uint64_t kRedecodeOverlapMs = 240;
constexpr uint64_t kUtterancePaddingMs = 400;
// Audio is 16 kHz mono, 16 samples per millisecond, so 400 ms are 6400 samples.
constexpr size_t kUtterancePaddingSamples = kUtterancePaddingMs * 16;

// Each entry is one whole UTF-8 character, compared with one element of `chars`. The ASCII full
// stop is not among them, so text with no other mark is committed by the unpunctuated rule.
constexpr std::array<std::string_view, 8> kSentenceBoundaries = {"!", ";", "?", "\u2026", "\u3002", "\uFF01", "\uFF1B", "\uFF1F"};

// The characters must be adjacent views into one string, which has to outlive the result: the
// range runs from the first one's start to the last one's end without copying.
std::string_view joined(const std::vector<std::string_view>& chars, size_t from, size_t to) {
    if (from >= to) return {};
    return {chars[from].data(), chars[to - 1].data() + chars[to - 1].size()};
}

audio::AudioBuffer padded_with_silence(const audio::AudioBuffer& window) {
    const auto samples = audio::audio_samples_slice(window.samples);
    std::vector<float> out(samples.begin(), samples.end());
    out.resize(out.size() + kUtterancePaddingSamples, 0.0f);
    return {audio::AudioSamples::shared(std::move(out)), 16000, 1};
}

}  // namespace

SnapshotStreamingWorker::SnapshotStreamingWorker(SnapshotWorkerSettings settings)
    : UtteranceWorker(settings.identity, settings.session_id, {std::nullopt, settings.min_interval_ms, settings.first_partial_ms, 0},
                      saturating_mul(std::max<uint64_t>(settings.max_window_ms, 1), 16)),
      settings_(std::move(settings)) {
    // The same floor as the base was given. With a window of 0, a cut would end where it starts
    // and commit_past_windows would never get further.
    settings_.max_window_ms = std::max<uint64_t>(settings_.max_window_ms, 1);
}

bool SnapshotStreamingWorker::below_min_samples() const {
    return settings_.min_samples && audio_.samples.size() < *settings_.min_samples;
}

WorkerResult SnapshotStreamingWorker::commit_past_windows() {
    UpdateList updates;
    while (holds_past_window()) {
        const uint64_t start = held_audio_span(audio_).start_ms;
        const uint64_t end = checked_add(start, settings_.max_window_ms).value_or(UINT64_MAX);
        // Taken anew for each window, since the commit of the window before has replaced
        // committed_text_.
        auto context = recent_context_words(settings_.context_words, committed_text_);
        auto decoded = settings_.decode(held_audio_range(audio_, 0, window_samples_), context, SnapshotDecodeKind::Final);
        if (!decoded) {
            // The windows already cut go out; the failed one is tried again at the next poll, unless
            // no more audio can come in before it goes.
            if (!updates.empty()) break;
            if (full()) drop_audio_before(end);
            return std::unexpected(std::move(decoded.error()));
        }
        const std::string fresh = uncommitted_part(trim_unicode_whitespace(decoded->text), start);
        if (const std::string_view segment = trim_unicode_whitespace(fresh); !segment.empty())
            commit_segment(updates, std::string(segment), start, end);
        // The window goes even when it gave no text; otherwise the loop would decode it again
        // without end.
        drop_audio_before(end);
    }
    return updates;
}

void SnapshotStreamingWorker::drop_audio_before(uint64_t end_ms) {
    trim_audio_before(audio_, end_ms);
    // The kept decode read audio that is now gone, so finish must not reuse it.
    tentative_final_.reset();
    audio_repeats_commit_ = false;
}

WorkerResult SnapshotStreamingWorker::partial_step() {
    auto past = commit_past_windows();
    // A step that cut windows returns their finals alone, so that a failed partial cannot lose them.
    if (!past || !past->empty()) return past;
    if (below_min_samples()) return UpdateList{};
    const auto due = due_partial_end(settings_.partials_enabled);
    if (!due) return UpdateList{};
    const uint64_t end = *due;
    const auto started = settings_.clock();

    const bool utterance_complete = settings_.granularity == arch::PartialGranularity::UtteranceComplete;
    // The silence a whole-utterance family is given after the audio counts against what it takes
    // at once.
    const uint64_t window_ms =
        utterance_complete ? std::max<uint64_t>(saturating_sub(settings_.max_window_ms, kUtterancePaddingMs), 1) : settings_.max_window_ms;
    const uint64_t earliest = saturating_sub(end, window_ms);
    // The window starts at the first held audio or window_ms before the end, whichever is later.
    // For an end of 40000 and a window of 30000, audio held from 5000 is read from 10000, and
    // audio held from 20000 is read from 20000.
    const uint64_t start = audio_.first_start_ms ? std::min(std::max(*audio_.first_start_ms, earliest), end) : earliest;
    const uint64_t span = saturating_sub(end, start);
    const uint64_t span_ms = std::max<uint64_t>(span, 1);
    audio::AudioBuffer window = tail_window(audio_, span_ms);
    if (utterance_complete) window = padded_with_silence(window);

    auto context = recent_context_words(settings_.context_words, committed_text_);
    auto decoded = settings_.decode(window, context, SnapshotDecodeKind::Partial);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    const std::string_view text = trim_unicode_whitespace(decoded->text);

    // A span of 5000 ms covers up to 80000 samples; with one more held, the decode missed some
    // audio and cannot stand for the final.
    const bool covers_all = checked_mul<uint64_t>(span_ms, 16).value_or(UINT64_MAX) >= audio_.samples.size();
    // Recorded before commit_stable runs: if that commits and trims, the start and sample count
    // kept here no longer match, and finish decodes again. Text decoded with added silence is not
    // kept.
    if (!utterance_complete && covers_all)
        tentative_final_ = TentativeFinal{audio_.first_start_ms, audio_.next_start_ms, audio_.samples.size(), std::move(context),
                                          std::string(text)};
    else
        tentative_final_.reset();

    UpdateList updates;
    const std::string fresh = uncommitted_part(text, start);
    const auto chars = utf8_characters(fresh);
    if (!chars.empty()) {
        // Commits go first, so the partial holds only what is left and carries the id of the next
        // segment.
        const size_t first_uncommitted = commit_stable(updates, chars, start, span_ms, end);
        if (auto partial = make_stream_update(state_, audio_, joined(chars, first_uncommitted, chars.size()), false))
            updates.push_back(std::move(*partial));
    }
    // Reached only after a decode that succeeded; a failed one is not recorded in the cadence.
    cadence_.record(end, settings_.clock() - started);
    return updates;
}

size_t SnapshotStreamingWorker::commit_stable(UpdateList& updates, const std::vector<std::string_view>& chars, uint64_t start,
                                              uint64_t span_ms, uint64_t end) {
    const uint64_t n = chars.size();
    // Characters are spread evenly over the window to estimate when each was spoken.
    auto char_end = [&](size_t i) {
        // 20 characters over 10000 ms from 0 take 500 ms each, so the one at index 4 ends at 2500.
        const uint64_t scaled = checked_mul<uint64_t>(i + 1, span_ms).value_or(UINT64_MAX) / n;
        return checked_add(start, scaled).value_or(UINT64_MAX);
    };
    // The newest 1500 ms may still be revised. With an end of 10000 the limit is 8500, which makes
    // 17 of those 20 characters stable.
    const uint64_t stable_limit = saturating_sub(end, kStableMarginMs);
    size_t stable = 0;
    while (stable < chars.size() && char_end(stable) <= stable_limit) ++stable;

    std::vector<size_t> boundaries;
    for (size_t i = 0; i < stable; ++i)
        if (std::ranges::find(kSentenceBoundaries, chars[i]) != kSentenceBoundaries.end()) boundaries.push_back(i);
    if (boundaries.empty() && stable > 0 && saturating_sub(end, start) >= kUnpunctuatedCommitMs) {
        // A long run without a sentence mark is cut at its last word boundary inside the stable
        // part, so that the rest of a word stays partial; a stable part that is one word is cut
        // where it ends, so that the held audio stays bounded.
        size_t cut = stable;
        while (cut > 0 && cut_inside_word(chars[cut - 1], cut < chars.size() ? chars[cut] : std::string_view{})) --cut;
        boundaries.push_back((cut > 0 ? cut : stable) - 1);
    }

    uint64_t prev_time = start;
    size_t prev_index = 0;
    for (size_t j : boundaries) {
        const uint64_t t = char_end(j);
        // A sentence under 800 ms is not cut off alone but joins the next one. With marks at 500
        // and 2500 from a start of 0, the first is passed over and one segment covers 0 to 2500.
        // If no later mark is stable, the text stays partial.
        if (saturating_sub(t, prev_time) < kMinSegmentMs) continue;
        const std::string_view segment = trim_unicode_whitespace(joined(chars, prev_index, j + 1));
        if (segment.empty()) continue;
        commit_segment(updates, std::string(segment), prev_time, t);
        prev_index = j + 1;
        prev_time = t;
    }
    // Keep the last 240 ms of committed audio: the next window decodes it again and the overlap
    // with the committed text is stripped.
    if (prev_time > start) {
        trim_audio_before(audio_, saturating_sub(prev_time, kRedecodeOverlapMs));
        audio_repeats_commit_ = true;
    }
    // Still 0 when nothing was committed, so the caller sends the whole text as the partial.
    return prev_index;
}

std::string SnapshotStreamingWorker::uncommitted_part(std::string_view text, uint64_t decoded_from_ms) const {
    // The kept audio ends where the committed segment does.
    const bool reads_kept_audio = audio_repeats_commit_ && decoded_from_ms < committed_end_ms_.value_or(0);
    return reads_kept_audio ? strip_committed_overlap(committed_text_, text) : std::string(text);
}

uint64_t SnapshotStreamingWorker::after_committed(uint64_t t_ms) const { return std::max(t_ms, committed_end_ms_.value_or(0)); }

AudioSpan SnapshotStreamingWorker::final_span() const {
    AudioSpan span = held_audio_span(audio_);
    span.start_ms = after_committed(span.start_ms);
    // When the held audio ends before the last commit does, the span becomes empty instead of
    // running backwards.
    span.end_ms = std::max(span.end_ms, span.start_ms);
    return span;
}

void SnapshotStreamingWorker::commit_segment(UpdateList& updates, std::string segment, uint64_t start, uint64_t end) {
    start = after_committed(start);
    end = std::max(end, start);
    // The update takes the current segment id, so the counter may only move on after this.
    updates.push_back(committed_update(state_, segment, start, end));
    committed_end_ms_ = end;
    committed_text_ = std::move(segment);
    // Forgotten so that the next segment's first partial goes out even if it has the same words.
    state_.last_emitted_text.reset();
    segment_counter_ = saturating_increment(segment_counter_);
    state_.segment_id = format_stream_id(segment_base_, segment_counter_);
}

WorkerResult SnapshotStreamingWorker::finish() {
    UpdateList updates;
    if (state_.finished) return updates;
    if (audio_.samples.empty() || below_min_samples()) return last_partial_as_final(final_span());
    auto context = recent_context_words(settings_.context_words, committed_text_);
    auto tentative = std::exchange(tentative_final_, std::nullopt);
    std::string text;
    // All four must match: new audio, a trim or another context would make the kept text stale.
    if (tentative && tentative->first_start_ms == audio_.first_start_ms && tentative->next_start_ms == audio_.next_start_ms &&
        tentative->sample_count == audio_.samples.size() && tentative->context == context) {
        text = std::move(tentative->text);
    } else {
        // A family decodes no more than a partial's window at once: a longer utterance (nothing
        // committed, or partials off) is decoded in windows of equal length, their texts joined.
        for (const SampleRange& window : equal_windows(audio_.samples.size(), saturating_mul(settings_.max_window_ms, 16))) {
            const auto window_context = text.empty() ? context : recent_context_words(settings_.context_words, text);
            auto decoded = settings_.decode(held_audio_range(audio_, window.begin, window.count), window_context, SnapshotDecodeKind::Final);
            // Nothing is closed on a failure: the audio is still held and `finished` stays unset.
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            decoding::append_text_piece(text, decoded->text);
        }
    }
    // Empty text gives no final and also leaves `finished` unset.
    if (auto update = make_stream_update(state_, final_span(), uncommitted_part(text, held_audio_span(audio_).start_ms), true))
        updates.push_back(std::move(*update));
    return updates;
}

WorkerStatus SnapshotStreamingWorker::warm_up() {
    return decode_status(settings_.decode(warm_up_silence(), std::nullopt, SnapshotDecodeKind::WarmUp));
}

void SnapshotStreamingWorker::reset() {
    committed_text_.clear();
    committed_end_ms_.reset();
    tentative_final_.reset();
    // The counters rise instead of restarting, so ids are not reused within the session.
    // audio_repeats_commit_ may stay set, but without a committed end uncommitted_part strips
    // nothing.
    utterance_counter_ = saturating_increment(utterance_counter_);
    segment_counter_ = saturating_increment(segment_counter_);
    start_next_utterance(utterance_counter_, segment_counter_);
}

}  // namespace vestral::streaming
