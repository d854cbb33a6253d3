/*
 * Aligns the words that the vocabulary can spell and writes their times back to their original
 * positions. The spellings become one delimited target, which is force-aligned and regrouped into
 * words. Failed alignment or grouping is an error, while having nothing to align returns the
 * result with no word placed.
 */
#include "decoding/ctc_word_alignment.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "decoding/ctc_char_words.h"

namespace vestral::decoding {

std::expected<WordAlignment, CtcAlignError> align_ctc_char_words(std::span<const AlignmentWord> words, const CtcCharVocabulary& vocabulary,
                                                                 CtcFrames log_probs, float duration) {
    WordAlignment out(words.size());
    // Without a delimiter the grouping cannot tell words apart: nothing is placed.
    const auto delimiter = vocabulary.ids.find(kCtcWordDelimiter);
    if (delimiter == vocabulary.ids.end()) return out;
    std::vector<std::uint32_t> target;
    // Maps a grouped word back to its input position: if word 1 of three cannot be spelled, this
    // holds {0, 2}.
    std::vector<std::size_t> spelled;  // the words placed, in order
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto ids = spell_ctc_char_word(words[i].core, vocabulary.ids);
        if (!ids) continue;
        // Added before each spelled word but the first, so a skipped word leaves no doubled
        // delimiter.
        if (!spelled.empty()) target.push_back(delimiter->second);
        target.insert(target.end(), ids->begin(), ids->end());
        spelled.push_back(i);
    }
    if (spelled.empty()) return out;
    auto aligned = ctc_forced_align(log_probs, target, vocabulary.blank, vocabulary.tokens.size());
    if (!aligned) return std::unexpected(std::move(aligned.error()));
    // Spelled words hold neither delimiters nor markers, so the grouping gives one word each.
    auto grouped = group_ctc_char_words(vocabulary.tokens, aligned->token_spans, duration, log_probs.size());
    if (!grouped) {
        CtcAlignError e{CtcAlignError::Kind::TokenOutOfRange};
        e.vocab_size = vocabulary.tokens.size();
        return std::unexpected(e);
    }
    // The k-th group belongs to the k-th spelled word; the smaller count bounds both look-ups.
    for (std::size_t k = 0; k < std::min(spelled.size(), grouped->size()); ++k) {
        const config::WordTimestamp& word = (*grouped)[k];
        out[spelled[k]] = AlignedWordSpan{word.start, word.end, word.confidence};
    }
    return out;
}

}  // namespace vestral::decoding
