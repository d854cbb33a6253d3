/*
 * Feeds each accepted frame to the model's stream, gathers the returned text into the current
 * segment and passes partial and final updates to the event pipeline inherited from the base. The
 * segment text, the frame continuity and the update state are shared by all these steps and have
 * to change together. Finishing the input ends the stream, and a commit is what returns it to its
 * start and allows decoding again. A reset instead closes the current utterance while the stream
 * and the frame numbering run on.
 */
#include "realtime/transducer_session.h"

#include <limits>

#include "common/checked_math.h"
#include "common/text.h"
#include "streaming/committed_text.h"

namespace vestral::realtime {

using execution::NativeAsrError;

namespace {

// Stays at the maximum instead of wrapping to 0, so a counter never runs backwards to numbers
// already used.
uint64_t saturating_next(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }

}  // namespace

TransducerStreamingSession::TransducerStreamingSession(SessionCore core, TransducerSessionParts parts)
    : LiveSessionEvents(std::move(core), parts.driver_id, std::move(parts.adapter_id), std::move(parts.clock),
                        std::move(parts.final_text_processor)),
      stream_(std::move(parts.stream)),
      utterance_prefix_("utt_" + parts.id_tag),
      segment_prefix_("seg_" + parts.id_tag),
      max_segment_ms_(parts.max_segment_ms) {
    state_.item_id = streaming::format_stream_id(utterance_prefix_, utterance_counter_);
    state_.segment_id = streaming::format_stream_id(segment_prefix_, segment_counter_);
}

// A partial that repeats the last emitted text yields nothing and uses up no revision. A final is
// produced even for repeated or empty text, which is why callers may dereference transcript(true)
// without a check.
std::optional<StreamingTranscriptUpdate> TransducerStreamingSession::transcript(bool final) {
    if (!final && state_.last_emitted_text == text_) return std::nullopt;
    StreamingTranscriptUpdate out;
    out.kind = final ? TranscriptUpdateKind::Final : TranscriptUpdateKind::Partial;
    out.update.revision = streaming::take_revision(state_);
    state_.last_emitted_text = text_;
    out.update.utterance_id = state_.item_id;
    out.update.segment_id = state_.segment_id;
    out.update.text = text_;
    // A start set by a cut or a reset wins over the first frame's start; with neither, the time is
    // 0. The end is where the last accepted frame ends.
    out.update.start_ms = utterance_start_ms_.value_or(frames_.first_start_ms.value_or(0));
    out.update.end_ms = frames_.next_start_ms.value_or(0);
    return out;
}

void TransducerStreamingSession::next_utterance() {
    utterance_counter_ = saturating_next(utterance_counter_);
    segment_counter_ = saturating_next(segment_counter_);
    state_.item_id = streaming::format_stream_id(utterance_prefix_, utterance_counter_);
    state_.segment_id = streaming::format_stream_id(segment_prefix_, segment_counter_);
}

// With a limit of 10000 ms and a segment that began at 2000, a frame at 11980 gives 9980 and
// cannot cut, while one at 12000 reaches the limit and may. The empty check comes first because
// both the last and the first character are read below. A limit of 0 leaves the word boundary as
// the only condition.
bool TransducerStreamingSession::ends_segment_before(std::string_view delta, uint64_t frame_start_ms) const {
    if (text_.empty() || delta.empty()) return false;
    const uint64_t start = utterance_start_ms_.value_or(frames_.first_start_ms.value_or(0));
    if (saturating_sub(frame_start_ms, start) < max_segment_ms_) return false;
    return !streaming::cut_inside_word(last_utf8_character(text_), streaming::utf8_characters(delta).front());
}

// Call it before the new delta is appended, so that the final holds only the old segment's text.
// The frame that triggers the cut has already advanced the continuity: for a frame covering 12000
// to 12020, transcript would end at 12020, so the end is set back to 12000 and the next segment
// starts there. The utterance id stays the same.
StreamingTranscriptUpdate TransducerStreamingSession::cut_segment(uint64_t end_ms) {
    StreamingTranscriptUpdate final = *transcript(true);
    final.update.end_ms = end_ms;
    segment_counter_ = saturating_next(segment_counter_);
    state_.segment_id = streaming::format_stream_id(segment_prefix_, segment_counter_);
    text_.clear();
    state_.last_emitted_text.reset();
    utterance_start_ms_ = end_ms;
    return final;
}

// The finished flag is set only after the stream's last step succeeds, and from then on no second
// final is produced, for example when a commit follows finish_input.
std::expected<TransducerStreamingSession::Updates, std::string> TransducerStreamingSession::final_step() {
    if (state_.finished) return Updates{};
    auto delta = stream_->finish();
    if (!delta) return std::unexpected(std::move(delta.error()));
    text_ += *delta;
    state_.finished = true;
    return Updates{*transcript(true)};
}

// Errors after the in-flight count goes up are kept in decoded instead of being returned at once,
// so each path passes the matching decrement. A frame that arrives after the input finished skips
// decoding but still collects due events.
SessionEvents TransducerStreamingSession::push_audio(const RealtimeAudioFrame& frame) {
    took_last_frame_ = false;
    if (auto accepted = check_push(); !accepted) return std::unexpected(std::move(accepted.error()));
    ++in_flight_frames_;
    took_last_frame_ = true;
    std::expected<Updates, std::string> decoded = Updates{};
    if (!state_.finished) {
        if (auto jump = accept_realtime_frame(frames_, frame)) {
            // A frame that breaks continuity changed nothing, so it counts as not taken. When the
            // stream itself fails below, the flag stays true because the continuity has already
            // moved past that frame.
            took_last_frame_ = false;
            decoded = std::unexpected(jump->message());
        } else {
            frames_.samples.clear();  // the stream keeps what it needs
            std::vector<float> samples(frame.samples.size());
            // Scales 16-bit samples to the range from -1.0 up to just below 1.0: -32768 becomes
            // -1.0 and 16384 becomes 0.5.
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(frame.samples[i]) * (1.0f / 32768.0f);
            auto delta = stream_->push(samples);
            if (!delta) {
                decoded = std::unexpected(std::move(delta.error()));
            } else if (!delta->empty()) {
                std::string_view added = *delta;
                if (ends_segment_before(added, frame.start_ms)) {
                    decoded->push_back(cut_segment(frame.start_ms));
                    // Only a delta that opens a new segment loses its leading spaces. If it is all
                    // spaces, the search returns npos, the minimum limits that to the full size,
                    // and the text stays empty, so no partial follows.
                    added.remove_prefix(std::min(added.find_first_not_of(' '), added.size()));
                }
                text_ += added;
                if (!text_.empty())
                    if (auto partial = transcript(false)) decoded->push_back(std::move(*partial));
            }
        }
    }
    if (in_flight_frames_ > 0) --in_flight_frames_;
    if (!decoded) return std::unexpected(driver_failure(decoded.error()));
    std::vector<RealtimeEvent> out;
    if (auto collected = collect(out, std::move(*decoded), false); !collected) return requeue(out, collected.error());
    return out;
}

SessionEvents TransducerStreamingSession::poll_events() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    if (auto collected = collect(out, {}, false); !collected) return requeue(out, collected.error());
    return out;
}

SessionEvents TransducerStreamingSession::flush_events() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    if (auto done = deliver(out, {}, true); !done) return requeue(out, done.error());
    return out;
}

// A closed session reports success without touching the stream.
std::expected<void, NativeAsrError> TransducerStreamingSession::warm_up() {
    if (closed_) return {};
    if (auto warmed = stream_->warm_up(); !warmed) return std::unexpected(driver_failure(warmed.error()));
    return {};
}

SessionEvents TransducerStreamingSession::finish_input() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    auto finals = final_step();
    if (!finals) return std::unexpected(driver_failure(finals.error()));
    if (auto done = deliver(out, std::move(*finals), true); !done) return requeue(out, done.error());
    stop_input(out, "input_finished");
    return out;
}

// Each step runs only if the one before succeeded. Text, continuity and the finished flag are
// cleared after the stream is back at its start, so the local state never describes a fresh
// utterance while the stream is still in the old one. Clearing the continuity lets the next frame
// carry any sequence number and start time.
SessionEvents TransducerStreamingSession::commit() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    auto finals = final_step();
    if (!finals) return std::unexpected(driver_failure(finals.error()));
    Status done = deliver(out, std::move(*finals), true);
    if (done) {
        if (auto restarted = stream_->return_to_start(); !restarted) done = std::unexpected(driver_failure(restarted.error()));
    }
    if (done) {
        frames_.clear();
        utterance_start_ms_.reset();
        text_.clear();
        state_.last_emitted_text.reset();
        state_.finished = false;
        next_utterance();
        done = restart_input(out);
    }
    if (!done) return requeue(out, done.error());
    return out;
}

SessionEvents TransducerStreamingSession::reset() {
    std::vector<RealtimeEvent> out;
    if (closed_) return out;
    // With no text pending there is no final to send and the ids stay as they are. The decoder
    // query is checked for failure alone, and a finished stream is not queried.
    if (state_.finished || text_.empty()) {
        if (!state_.finished) {
            if (auto queried = stream_->query_decoder_state(); !queried) return std::unexpected(driver_failure(queried.error()));
        }
        if (auto collected = collect(out, {}, false); !collected) return requeue(out, collected.error());
        return out;
    }
    // Built before the text is cleared and the ids advance, so the final still carries the old
    // utterance.
    Updates finals{*transcript(true)};
    if (auto queried = stream_->query_decoder_state(); !queried) return std::unexpected(driver_failure(queried.error()));
    text_.clear();
    state_.last_emitted_text.reset();
    // Audio continues without a break here, so the new utterance starts where the last accepted
    // frame ended and the next frame must still follow in sequence.
    utterance_start_ms_ = frames_.next_start_ms;
    next_utterance();
    Status done = deliver(out, std::move(finals), false);
    if (done) done = restart_input(out);
    if (!done) return requeue(out, done.error());
    return out;
}

SessionEvents TransducerStreamingSession::close() {
    if (closed_) return std::vector<RealtimeEvent>{};
    // Set before delivery, so a later call returns no events even if this delivery fails. The
    // stream is not stepped here.
    closed_ = true;
    std::vector<RealtimeEvent> out;
    if (auto done = deliver(out, {}, true); !done) return requeue(out, done.error());
    return close_session(out);
}

SessionEvents TransducerStreamingSession::cancel() {
    if (closed_) return std::vector<RealtimeEvent>{};
    closed_ = true;
    return cancel_session();
}

}  // namespace vestral::realtime
