#pragma once
// The live session of a streaming transducer: no decode driver in between, each frame's samples
// go straight to the model's stream, whose text deltas accumulate into the segment's text. A long
// utterance is cut into segments between words, so a partial carries no more than a segment.
// Events go through the same pipeline as every live session.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "registry/audio_frame.h"
#include "registry/transducer_stream.h"
#include "realtime/session_events.h"
#include "streaming/stream_update.h"

namespace vestral::realtime {

using streaming::TransducerStream;

struct TransducerSessionParts {
    std::string_view driver_id;
    std::string adapter_id;
    std::unique_ptr<TransducerStream> stream;
    std::string id_tag;  // utterance ids are "utt_<tag>_<counter>", segment ids "seg_<tag>_<counter>"
    SessionClock clock;
    std::shared_ptr<streaming::FinalTextProcessorSlot> final_text_processor;
    uint64_t max_segment_ms = 0;  // a segment this long ends in a final at the next word
};

class TransducerStreamingSession : public LiveSessionEvents {
public:
    TransducerStreamingSession(SessionCore core, TransducerSessionParts parts);

    SessionEvents push_audio(const RealtimeAudioFrame& frame) override;
    SessionEvents poll_events() override;
    SessionEvents flush_events() override;
    std::expected<void, execution::NativeAsrError> warm_up() override;
    SessionEvents commit() override;
    SessionEvents reset() override;
    SessionEvents finish_input() override;
    SessionEvents close() override;
    SessionEvents cancel() override;

private:
    // The stream's last step and the final of the whole text; nothing once the input finished.
    std::expected<Updates, std::string> final_step();
    std::optional<StreamingTranscriptUpdate> transcript(bool final);
    // A new utterance: both counters advanced and the ids rebuilt.
    void next_utterance();
    // Whether the text so far ends a segment before `delta`, which a frame starting at `frame_start_ms`
    // added: the segment is long enough and the delta does not go on with its last word.
    bool ends_segment_before(std::string_view delta, uint64_t frame_start_ms) const;
    // The segment's text as a final ending at `end_ms`; the next segment of the utterance starts there.
    StreamingTranscriptUpdate cut_segment(uint64_t end_ms);

    std::unique_ptr<TransducerStream> stream_;
    RealtimeFrameContinuity frames_;
    std::optional<uint64_t> utterance_start_ms_;  // of the current segment, once a reset or a cut set it
    std::string utterance_prefix_;
    std::string segment_prefix_;
    uint64_t utterance_counter_ = 1;
    uint64_t segment_counter_ = 1;
    uint64_t max_segment_ms_;
    std::string text_;  // the current segment's, as the stream gave it
    // Its ids, the last emitted text, the revisions and the finished flag.
    streaming::UpdateState state_;
};

}  // namespace vestral::realtime
