#pragma once
// Words placed on the emissions of a character CTC head: each word's core spelled in the
// vocabulary, the spelled ones joined by the word delimiter into one target, its forced alignment,
// and the aligned tokens grouped into words as the greedy decode groups them.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "decoding/alignment_words.h"
#include "decoding/ctc_forced_align.h"
#include "decoding/phrase_bias_encoding.h"

namespace vestral::decoding {

struct CtcCharVocabulary {
    std::span<const std::string> tokens;  // index = id
    const PieceVocabulary& ids;
    std::uint32_t blank = 0;
};

// `log_probs` are the log-softmax rows of `duration` seconds of audio. Words the vocabulary cannot
// spell get no span; when none can be spelled (or the vocabulary has no word delimiter) nothing
// is aligned.
std::expected<WordAlignment, CtcAlignError> align_ctc_char_words(std::span<const AlignmentWord> words, const CtcCharVocabulary& vocabulary,
                                                                 CtcFrames log_probs, float duration);

}  // namespace vestral::decoding
