#pragma once
// What the timestamp head's classes become: milliseconds (class × segment time), repaired so they
// never run backwards, then one span per transcript word from its first piece's start to its last
// piece's end.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "decoding/alignment_words.h"
#include "models/qwen/forced_aligner_pack.h"

namespace vestral::models::qwen {

// The largest class of each row of `classes` values.
std::vector<std::uint64_t> timestamp_classes(std::span<const float> logits, std::uint64_t classes);

// The longest non-decreasing run of values is kept; a gap of one or two others takes its nearer
// kept neighbour, a longer gap is spread evenly between its neighbours (or takes the one it has).
std::expected<std::vector<double>, ForcedAlignerTextError> repair_timestamps(std::span<const double> values);

// Two repaired milliseconds per piece; words without a piece stay unplaced.
decoding::WordAlignment forced_aligned_words(std::span<const double> repaired_ms, std::span<const std::size_t> word_of_piece,
                                             std::size_t word_count);

}  // namespace vestral::models::qwen
