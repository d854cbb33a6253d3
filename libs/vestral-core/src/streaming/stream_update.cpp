/*
 * Builds the updates that workers send and keeps the text state behind them. Both forms of
 * make_stream_update end in committed_update, which stamps the current ids and takes the next
 * revision, so partials and finals share one rising sequence.
 */
#include "streaming/stream_update.h"

#include <fmt/format.h>

#include <limits>

#include "common/unicode_trim.h"

namespace vestral::streaming {

void UpdateState::start_utterance(std::string item, std::string segment) {
    last_emitted_text.reset();
    finished = false;
    item_id = std::move(item);
    segment_id = std::move(segment);
}

// Base "seg" gives "seg_000007" for 7 and "seg_1234567" for 1234567: longer counters are not cut.
std::string format_stream_id(std::string_view base, uint64_t counter) { return fmt::format("{}_{:06}", base, counter); }

// At the maximum the value stays put, so a counter repeats its last number instead of wrapping to
// 0.
uint64_t saturating_increment(uint64_t value) { return value == std::numeric_limits<uint64_t>::max() ? value : value + 1; }

uint64_t take_revision(UpdateState& state) {
    const uint64_t revision = state.revision_counter;
    state.revision_counter = saturating_increment(revision);
    return revision;
}

realtime::StreamingTranscriptUpdate committed_update(UpdateState& state, std::string text, uint64_t start_ms, uint64_t end_ms) {
    realtime::StreamingTranscriptUpdate out;
    out.kind = realtime::TranscriptUpdateKind::Final;
    out.update.utterance_id = state.item_id;
    out.update.segment_id = state.segment_id;
    out.update.text = std::move(text);
    out.update.revision = take_revision(state);
    out.update.start_ms = start_ms;
    out.update.end_ms = end_ms;
    return out;
}

std::optional<realtime::StreamingTranscriptUpdate> make_stream_update(UpdateState& state, const StreamingAudioAccumulator& audio,
                                                                      std::string_view text, bool final) {
    return make_stream_update(state, held_audio_span(audio), text, final);
}

std::optional<realtime::StreamingTranscriptUpdate> make_stream_update(UpdateState& state, AudioSpan span, std::string_view text, bool final) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    // A final goes out even when it repeats the last partial, because it closes the utterance.
    // Both early returns come before a revision is taken, so dropped updates leave no gap.
    if (!final && state.last_emitted_text == trimmed) return std::nullopt;
    auto out = committed_update(state, std::string(trimmed), span.start_ms, span.end_ms);
    out.kind = final ? realtime::TranscriptUpdateKind::Final : realtime::TranscriptUpdateKind::Partial;
    state.last_emitted_text = std::string(trimmed);
    // A final from committed_update alone leaves the utterance open for further segments.
    if (final) state.finished = true;
    return out;
}


}  // namespace vestral::streaming
