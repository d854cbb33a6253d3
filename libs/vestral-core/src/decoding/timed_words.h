#pragma once
// Words from timed SentencePiece pieces (transducer and CTC results): "▁" starts a word, and a
// piece with a marker inside shares its time span among its parts by character count.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/transcript.h"

namespace vestral::decoding {

struct TimedSentencePiece {
    std::optional<float> confidence;
    std::string_view text;
    float start = 0;
    float end = 0;
};

std::vector<config::WordTimestamp> assemble_timed_words(std::span<const TimedSentencePiece> pieces);

}  // namespace vestral::decoding
