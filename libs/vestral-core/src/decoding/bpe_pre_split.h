#pragma once
// Cutting plain text into the pieces a byte-level BPE vocabulary merges within: contractions,
// letter runs, single digits, punctuation runs and whitespace runs (fixed rules, no regex engine).
#include <string_view>
#include <vector>

namespace vestral::decoding {

// Pieces of `segment` in order, as slices of it; their concatenation is the segment.
std::vector<std::string_view> bpe_pre_split(std::string_view segment);

}  // namespace vestral::decoding
