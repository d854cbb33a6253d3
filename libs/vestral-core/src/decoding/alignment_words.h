#pragma once
// A transcript's text as a forced aligner reads it: words split at white space and around CJK
// ideographs, each kept as written and as its core of letters, numbers and apostrophes; pieces without a
// letter or number are no words.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"

namespace vestral::decoding {

struct AlignmentWord {
    std::string written;
    std::string core;  // "’" read as "'"
    bool operator==(const AlignmentWord&) const = default;
};

std::vector<AlignmentWord> alignment_words(std::string_view text);

// Where an aligner placed a word, in seconds of its audio.
struct AlignedWordSpan {
    float start = 0;
    float end = 0;
    std::optional<float> confidence;
    bool operator==(const AlignedWordSpan&) const = default;
};
// One entry per word asked for; none for a word the aligner could not place.
using WordAlignment = std::vector<std::optional<AlignedWordSpan>>;

// Every word timed, as written: the placed ones where they were placed, and each run of the others
// sharing, by the length of their cores, the gap between its placed neighbours (else `start` and
// `end`). `aligned` has one entry per word.
std::vector<config::WordTimestamp> fill_unaligned_words(std::span<const AlignmentWord> words, const WordAlignment& aligned, float start,
                                                        float end);

// The refusal of a transcript with no word left (every other failure names the aligner).
inline constexpr std::string_view kEmptyAfterNormalizationText =
    "transcript is empty after normalization (letters, numbers, and apostrophes are kept; other punctuation is stripped)";

}  // namespace vestral::decoding
