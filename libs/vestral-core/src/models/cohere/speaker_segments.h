#pragma once
// The speaker-attributed segments of a diarizing Cohere decode: speaker pieces open a speaker's
// turn, time pieces close a run at their time, other control pieces are dropped. A piece that
// comes between the byte pieces of one character acts after the character's last byte.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "models/cohere/decoder_graph_error.h"
#include "models/cohere/tokenizer.h"

namespace vestral::models::cohere {

struct CohereSpeakerTranscript {
    std::string text;
    std::vector<config::Segment> segments;
};

// Appends the pending tokens' trimmed text as a segment from `start` to max(start, end) (start
// when end is not a number), unless it is empty; the pending tokens are cleared either way.
std::expected<void, CohereDecoderGraphError> flush_cohere_segment(std::vector<config::Segment>& segments, std::vector<std::uint32_t>& pending,
                                                                 const CohereTokenizer& tokenizer, std::optional<std::string> speaker,
                                                                 float start, float end);

// None when the prompt asks for no diarization or no speaker piece was generated.
std::expected<std::optional<CohereSpeakerTranscript>, CohereDecoderGraphError> cohere_speaker_segments(const CohereTokenizer& tokenizer,
                                                                                                     std::span<const std::uint32_t> prompt,
                                                                                                     std::span<const std::uint32_t> generated,
                                                                                                     float duration);

}  // namespace vestral::models::cohere
