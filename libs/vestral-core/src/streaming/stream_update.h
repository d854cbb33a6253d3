#pragma once
// How both workers turn decoded text into updates, and how they name utterances and segments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "registry/transcript_update.h"
#include "streaming/audio_accumulator.h"

namespace vestral::streaming {

// The text state of a worker's current utterance; the revision counter runs for the whole session.
struct UpdateState {
    std::optional<std::string> last_emitted_text;
    uint64_t revision_counter = 1;
    bool finished = false;
    std::string item_id;
    std::string segment_id;

    // Starts a new utterance: the texts are forgotten, the revisions keep rising.
    void start_utterance(std::string item, std::string segment);
};

// "{base}_{counter}" with at least six digits.
std::string format_stream_id(std::string_view base, uint64_t counter);

// The next revision number, advancing the counter (saturating).
uint64_t take_revision(UpdateState& state);

// A final for a text the caller has trimmed, covering start..end, under the current identifiers.
realtime::StreamingTranscriptUpdate committed_update(UpdateState& state, std::string text, uint64_t start_ms, uint64_t end_ms);

// Nothing when the trimmed text is empty, or when a partial repeats the last emitted text; it
// covers the held audio, or `span`.
std::optional<realtime::StreamingTranscriptUpdate> make_stream_update(UpdateState& state, const StreamingAudioAccumulator& audio,
                                                                      std::string_view text, bool final);
std::optional<realtime::StreamingTranscriptUpdate> make_stream_update(UpdateState& state, AudioSpan span, std::string_view text, bool final);


uint64_t saturating_increment(uint64_t value);

}  // namespace vestral::streaming
